// The player's commands: a token for a file the user opened or recorded, its
// waveform, its conversion for the web view, and forgetting it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app_services.h"
#include "commands.h"

namespace lumaro {

CommandResult<MediaSource> handle(AppServices& app, OpenMediaRequest request);
// Decoded once per token; later calls only regroup the peaks.
CommandResult<MediaWaveform> handle(AppServices& app, MediaWaveformRequest request);
// Blocks its lane while ffmpeg converts; media-conversion events tell how far.
CommandResult<MediaSource> handle(AppServices& app, ConvertMediaRequest request);
CommandResult<void> handle(AppServices& app, ForgetMediaRequest request);
CommandResult<std::string> handle(AppServices& app, KeepRecordingRequest request);

// The address a token is served under: at `origin` (the loopback server the
// media element plays from), or by the app's scheme when there is none.
std::string media_url(std::string_view token, std::string_view origin = {});

// The media type a file is served as, by its extension: the ones WebKit's
// media player knows by name, else application/octet-stream for GStreamer to sniff.
std::string audio_media_type(const std::filesystem::path& file);

// Whether a path is a media address's ("/media/..."): those never fall back to the entry page.
bool is_media_path(std::string_view path);

// The token in a media address's path ("/media/<token>"); empty when the
// path is not a media address.
std::string_view media_token_of_path(std::string_view path);

}  // namespace lumaro
