// The player's commands: a token for a file the user opened or recorded, its
// waveform, its conversion for the web view, and forgetting it.
#pragma once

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

// The address the scheme serves a token under.
std::string media_url(std::string_view token);

// The token in a media address's path ("/media/<token>"); empty when the
// path is not a media address.
std::string_view media_token_of_path(std::string_view path);

}  // namespace lumaro
