#include "transcription/live_transcription.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "transcription/commands.h"

namespace lumaro {

DaemonLiveTranscription::DaemonLiveTranscription(base::UniqueFd stop_read, base::UniqueFd stop_write)
    : stop_read_(std::move(stop_read)), stop_write_(std::move(stop_write)) {}

std::unique_ptr<LiveTranscription> DaemonLiveTranscription::start(DaemonState& daemon, const daemon::Request& request,
                                                                  LiveTextSink on_text) {
    auto line = daemon::encode_request(request);
    if (!line) return nullptr;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<DaemonLiveTranscription> live(
        new DaemonLiveTranscription(base::UniqueFd(stop[0]), base::UniqueFd(stop[1])));
    try {
        live->thread_ =
            std::thread([raw = live.get(), &daemon, line = std::move(line).value(), on_text = std::move(on_text)] {
                const auto on_live = [&](const daemon::Line& seen) {
                    if (seen.kind != daemon::LineKind::live) return;
                    if (std::optional<daemon::LiveLine> text = daemon::parse_live(seen.payload))
                        on_text({.committed = std::move(text->committed),
                                 .tail = std::move(text->tail),
                                 .behind = text->behind});
                };
                auto reply = daemon.exchange_live(line, on_live, raw->stop_read_.get());
                if (!reply) {
                    raw->outcome_ = base::Error{reply.error().message};
                } else if (std::optional<whisper::Error> error = daemon::reply_error(reply.value())) {
                    // The stop then falls back to transcribing the file whole.
                    raw->outcome_ = base::Error{error->message};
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
    return DaemonLiveTranscription::start(daemon_, daemon_request(request, daemon::Request::Source::stream, spelling()),
                                          std::move(on_text));
}

}  // namespace lumaro
