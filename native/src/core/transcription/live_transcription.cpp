#include "transcription/live_transcription.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <nlohmann/json.hpp>

#include "lumaro/base/utf8.h"
#include "transcription/commands.h"

namespace lumaro {

namespace {

// A reply's "error" member, when it has a non-empty one: the live reply is then
// a failure, and the stop falls back to transcribing the file whole.
std::optional<std::string> reply_error(const std::string& reply) {
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto error = j.find("error");
    if (error == j.end() || !error->is_string() || error->get<std::string>().empty()) return std::nullopt;
    return error->get<std::string>();
}

}  // namespace

base::Result<std::string> encode_stream_request(const TranscribeFileRequest& request) {
    const nlohmann::json line = {{"stream_path", request.file_path},
                                 {"language", request.language},
                                 {"model_name", request.model_name},
                                 {"task", request.task}};
    try {
        return line.dump();
    } catch (const nlohmann::json::exception& error) {
        return base::Error{std::string("Failed to serialize request: ") + error.what()};
    }
}

std::optional<LiveTextEvent> parse_live_text(std::string_view json) {
    const nlohmann::json j = nlohmann::json::parse(base::utf8_lossy(json), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto committed = j.find("committed");
    const auto tail = j.find("tail");
    const auto behind = j.find("behind");
    if (committed == j.end() || !committed->is_string() || tail == j.end() || !tail->is_string() || behind == j.end() ||
        !behind->is_boolean())
        return std::nullopt;
    return LiveTextEvent{
        .committed = committed->get<std::string>(), .tail = tail->get<std::string>(), .behind = behind->get<bool>()};
}

DaemonLiveTranscription::DaemonLiveTranscription(base::UniqueFd stop_read, base::UniqueFd stop_write)
    : stop_read_(std::move(stop_read)), stop_write_(std::move(stop_write)) {}

std::unique_ptr<LiveTranscription> DaemonLiveTranscription::start(DaemonState& daemon,
                                                                  const TranscribeFileRequest& request,
                                                                  LiveTextSink on_text) {
    auto line = encode_stream_request(request);
    if (!line) return nullptr;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<DaemonLiveTranscription> live(
        new DaemonLiveTranscription(base::UniqueFd(stop[0]), base::UniqueFd(stop[1])));
    try {
        live->thread_ =
            std::thread([raw = live.get(), &daemon, line = std::move(line).value(), on_text = std::move(on_text)] {
                const auto on_live = [&](std::string_view text) {
                    if (std::optional<LiveTextEvent> event = parse_live_text(text)) on_text(*event);
                };
                auto reply = daemon.exchange_live(line, on_live, raw->stop_read_.get());
                if (!reply) {
                    raw->outcome_ = base::Error{reply.error().message};
                } else if (std::optional<std::string> error = reply_error(reply.value())) {
                    raw->outcome_ = base::Error{*error};
                } else {
                    raw->outcome_ = TranscriptionReply{std::move(reply).value()};
                }
            });
    } catch (const std::exception&) {
        return nullptr;
    }
    return live;
}

CommandResult<TranscriptionReply> DaemonLiveTranscription::finish() {
    if (thread_.joinable()) {
        const char byte = 1;
        while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    return outcome_;
}

DaemonLiveTranscription::~DaemonLiveTranscription() { (void)finish(); }

std::unique_ptr<LiveTranscription> DaemonTranscriber::start_live(TranscribeFileRequest request, LiveTextSink on_text) {
    return DaemonLiveTranscription::start(daemon_, request, std::move(on_text));
}

}  // namespace lumaro
