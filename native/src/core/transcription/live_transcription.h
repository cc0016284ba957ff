// A recording transcribed by the daemon while it is written: one thread holds
// the daemon for the whole recording (daemon_state.h, exchange_live) and turns
// its LIVE lines into events; finish() sends the stop and takes the reply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command_outcome.h"
#include "lumaro/base/result.h"
#include "lumaro/base/unique_fd.h"
#include "transcriber.h"
#include "transcription/daemon_state.h"

namespace lumaro {

class DaemonLiveTranscription final : public LiveTranscription {
public:
    // nullptr when no thread or stop pipe could be made.
    static std::unique_ptr<LiveTranscription> start(DaemonState& daemon, const daemon::Request& request,
                                                    LiveTextSink on_text);
    ~DaemonLiveTranscription() override;
    CommandResult<TranscriptionReply> finish() override;

private:
    DaemonLiveTranscription(base::UniqueFd stop_read, base::UniqueFd stop_write);

    base::UniqueFd stop_read_;
    base::UniqueFd stop_write_;
    std::thread thread_;
    // Written by the thread, read after join.
    CommandResult<TranscriptionReply> outcome_ = base::Error{"The live transcription gave no reply"};
};

}  // namespace lumaro
