#include "speech/speech_job.h"

#include <sys/wait.h>

#include "lumaro/base/child_process.h"

namespace lumaro {

bool run_to_success(const SpeechCommand& command) {
    auto child = base::ChildProcess::spawn({.program = command.program, .args = command.args});
    if (!child) return false;
    auto status = child.value().wait();
    return status.ok() && WIFEXITED(status.value()) && WEXITSTATUS(status.value()) == 0;
}

void run_speech_job(const SpeechJob& job) {
    const std::vector<SpeechCommand> attempts = speech_attempts(job);
    for (const SpeechCommand& attempt : attempts) {
        if (run_to_success(attempt)) return;
    }
}

}  // namespace lumaro
