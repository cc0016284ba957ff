#include "speech/speech_job.h"

#include <sys/wait.h>

#include <csignal>
#include <string>

#include "lumaro/base/child_process.h"

namespace lumaro {

namespace {

SpeechResult run_attempt(const SpeechCommand& command) {
    auto child = base::ChildProcess::spawn({.program = command.program, .args = command.args});
    if (!child) return {false, command.program + " could not be started: " + child.error().message};
    auto status = child.value().wait();
    if (!status) return {false, status.error().message};
    const int code = status.value();
    if (WIFEXITED(code)) {
        if (WEXITSTATUS(code) == 0) return {true, ""};
        return {false, command.program + " exited with status " + std::to_string(WEXITSTATUS(code))};
    }
    // Stop Speaking ends the program with a signal: that is an ending, not a failure.
    if (WIFSIGNALED(code) && (WTERMSIG(code) == SIGTERM || WTERMSIG(code) == SIGINT || WTERMSIG(code) == SIGKILL)) {
        return {true, "stopped"};
    }
    return {false, command.program + " ended abnormally (signal " + std::to_string(WTERMSIG(code)) + ")"};
}

}  // namespace

bool run_to_success(const SpeechCommand& command) {
    const SpeechResult result = run_attempt(command);
    return result.ok && result.message.empty();
}

SpeechResult run_speech_job(const SpeechJob& job) {
    SpeechResult result{false, "no speech synthesizer could be run"};
    for (const SpeechCommand& attempt : speech_attempts(job)) {
        result = run_attempt(attempt);
        if (result.ok) return result;
    }
    return result;
}

}  // namespace lumaro
