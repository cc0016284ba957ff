#include "media/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <unistd.h>

#include "lumaro/base/child_process.h"
#include "capture/commands.h"
#include "media/media_library.h"
#include "media/waveform.h"

namespace lumaro {

namespace {

constexpr std::string_view kMediaPrefix = "/media/";
// Wider than any screen; a request past it is a page's mistake, not a wish.
constexpr double kMostBuckets = 16384;

base::Error no_library() { return base::Error{"Playback is not available here"}; }

base::Error unknown_token() { return base::Error{"That audio is no longer open for playback"}; }

MediaSource source_for(const AppServices& app, const std::string& token) {
    const auto served = app.media->resolve(token);
    const auto source = app.media->source_of(token);
    return MediaSource{
        .token = token, .url = media_url(token, app.media_origin), .converted = served && source && *served != *source};
}

// The audio's length in seconds by ffprobe; 0 when it cannot tell.
double probed_duration(const std::filesystem::path& file) {
    auto probed = base::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=noprint_wrappers=1:nokey=1", file.string()});
    if (!probed || !probed->succeeded()) return 0;
    try {
        return std::max(0.0, std::stod(probed->out));
    } catch (const std::exception&) {
        return 0;
    }
}

// ffmpeg's -progress lines: "out_time_us=12345678".
std::optional<double> progress_seconds(std::string_view line) {
    constexpr std::string_view kKey = "out_time_us=";
    if (line.substr(0, kKey.size()) != kKey) return std::nullopt;
    line.remove_prefix(kKey.size());
    long long micros = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), micros);
    if (error != std::errc() || micros < 0) return std::nullopt;
    return static_cast<double>(micros) / 1e6;
}

base::Result<void> convert(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::function<void(double)>& progress) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        return base::Error{"Cannot make the cache folder " + target.parent_path().string() + ": " + error.message()};
    const std::filesystem::path part = target.string() + ".part";
    base::SpawnRequest request{
        .program = "ffmpeg",
        .args = {"-nostdin", "-hide_banner", "-v", "error", "-y", "-i", source.string(), "-map", "0:a:0", "-c:a",
                 "libopus", "-b:a", "96k", "-f", "ogg", "-progress", "pipe:1", part.string()},
        .in = base::Stdio::null,
        .out = base::Stdio::pipe,
        .err = base::Stdio::null};
    auto child = base::ChildProcess::spawn(request);
    if (!child) return base::Error{"Could not start ffmpeg to convert the audio: " + child.error().message};
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(child->stdout_fd().get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            if (auto seconds = progress_seconds(std::string_view(pending).substr(0, newline))) progress(*seconds);
            pending.erase(0, newline + 1);
        }
    }
    auto status = child->wait();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::filesystem::remove(part, error);
        return base::Error{"ffmpeg could not convert \"" + source.filename().string() + "\" for playback"};
    }
    std::filesystem::rename(part, target, error);
    if (error) return base::Error{"Cannot keep the converted audio in " + target.string() + ": " + error.message()};
    return {};
}

}  // namespace

std::string media_url(std::string_view token, std::string_view origin) {
    const std::string base = origin.empty() ? std::string("lumaro://localhost") : std::string(origin);
    return base + std::string(kMediaPrefix) + std::string(token);
}

std::string audio_media_type(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".wav", "audio/wav"},        {".mp3", "audio/mpeg"},      {".m4a", "audio/mp4"},   {".m4b", "audio/mp4"},
        {".mp4", "video/mp4"},        {".aac", "audio/aac"},       {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},       {".flac", "audio/flac"},     {".webm", "audio/webm"}, {".weba", "audio/webm"},
        {".mkv", "video/x-matroska"}, {".mka", "audio/x-matroska"}};
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return std::string(type);
    }
    return "application/octet-stream";
}

bool is_media_path(std::string_view path) { return path.substr(0, kMediaPrefix.size()) == kMediaPrefix; }

std::string_view media_token_of_path(std::string_view path) {
    if (!is_media_path(path)) return {};
    path.remove_prefix(kMediaPrefix.size());
    return path;
}

CommandResult<MediaSource> handle(AppServices& app, OpenMediaRequest request) {
    if (app.media == nullptr) return no_library();
    auto token = app.media->token_for(request.file_path);
    if (!token) return token.error();
    return source_for(app, *token);
}

CommandResult<MediaWaveform> handle(AppServices& app, MediaWaveformRequest request) {
    if (app.media == nullptr) return no_library();
    if (!(request.buckets >= 1 && request.buckets <= kMostBuckets))
        return base::Error{"The waveform needs between 1 and 16384 buckets"};
    std::optional<std::vector<float>> fine = app.media->kept_peaks(request.token);
    if (!fine) {
        const auto file = app.media->resolve(request.token);
        if (!file) return unknown_token();
        auto decoded = decode_fine_peaks(*file);
        if (!decoded) return decoded.error();
        fine = std::move(decoded).value();
        app.media->keep_peaks(request.token, *fine);
    }
    return MediaWaveform{.duration = static_cast<double>(fine->size()) * kFinePeakSeconds,
                         .peaks = bucket_peaks(*fine, static_cast<size_t>(request.buckets))};
}

CommandResult<MediaSource> handle(AppServices& app, ConvertMediaRequest request) {
    if (app.media == nullptr) return no_library();
    const auto source = app.media->source_of(request.token);
    const auto target = app.media->conversion_target(request.token);
    if (!source || !target) return unknown_token();
    const double total = probed_duration(*source);
    auto report = [&](double done, std::string_view state, std::string message = {}) {
        emit(app.events, MediaConversionEvent{.token = request.token,
                                              .done = total > 0 ? std::min(done, total) : done,
                                              .total = total,
                                              .state = std::string(state),
                                              .message = std::move(message)});
    };
    report(0, "running");
    if (auto converted = convert(*source, *target, [&](double seconds) { report(seconds, "running"); }); !converted) {
        report(0, "failed", converted.error().message);
        return converted.error();
    }
    app.media->use_converted(request.token);
    report(total, "done");
    return source_for(app, request.token);
}

CommandResult<std::string> handle(AppServices& app, KeepRecordingRequest) {
    if (app.media == nullptr) return no_library();
    return app.media->keep_recording(recording_wav_path());
}

CommandResult<void> handle(AppServices& app, ForgetMediaRequest request) {
    if (app.media == nullptr) return no_library();
    app.media->forget(request.file_path);
    return {};
}

}  // namespace lumaro
