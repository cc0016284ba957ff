#include "transcription/daemon_protocol.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "lumaro/base/utf8.h"

namespace lumaro {

base::Result<std::string> encode_daemon_request(const TranscribeFileRequest& file) {
    // nlohmann::json keeps object members sorted by key, which is exactly the
    // order the daemon contract names: audio_path, language, model_name, task.
    nlohmann::json request = {
        {"audio_path", file.file_path},
        {"language", file.language},
        {"model_name", file.model_name},
        {"task", file.task},
    };
    // Sent only when asked for, so that a plain request stays as it always was.
    if (file.word_timestamps) request["word_timestamps"] = true;
    try {
        return request.dump();
    } catch (const nlohmann::json::exception& error) {
        return base::Error{std::string("Failed to serialize request: ") + error.what()};
    }
}

ReplyLine classify_reply_line(std::string_view raw_line) {
    constexpr std::string_view kResult = "RESULT:";
    constexpr std::string_view kError = "ERROR:";
    std::string text = base::utf8_lossy(raw_line);
    std::string_view trimmed = base::trim_unicode_whitespace(text);
    if (trimmed.starts_with(kResult)) return {ReplyKind::result, std::string(trimmed.substr(kResult.size()))};
    if (trimmed.starts_with(kError)) return {ReplyKind::error, std::string(trimmed.substr(kError.size()))};
    constexpr std::string_view kProgress = "PROGRESS:";
    constexpr std::string_view kSegment = "SEGMENT:";
    if (trimmed.starts_with(kProgress)) return {ReplyKind::progress, std::string(trimmed.substr(kProgress.size()))};
    if (trimmed.starts_with(kSegment)) return {ReplyKind::segment, std::string(trimmed.substr(kSegment.size()))};
    return {};
}

namespace {

std::optional<double> finite_number(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<DaemonProgress> parse_progress(std::string_view payload) {
    const nlohmann::json object = nlohmann::json::parse(payload, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto phase = text_member(object, "phase");
    auto done = finite_number(object, "done");
    auto total = finite_number(object, "total");
    if (!phase || !done || !total) return std::nullopt;
    if (*phase != "loading" && *phase != "downloading" && *phase != "transcribing") return std::nullopt;
    return DaemonProgress{std::move(*phase), *done, *total};
}

std::optional<DaemonSegment> parse_segment(std::string_view payload) {
    const nlohmann::json object = nlohmann::json::parse(payload, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto start = finite_number(object, "start");
    auto end = finite_number(object, "end");
    auto text = text_member(object, "text");
    if (!start || !end || !text) return std::nullopt;
    return DaemonSegment{*start, *end, std::move(*text)};
}

}  // namespace lumaro
