#include "transcription/daemon_protocol.h"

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
    return {};
}

}  // namespace lumaro
