// Fake daemons for the transcription tests: /bin/sh plays the interpreter and
// a fixture script plays transcribe_daemon.py.
#pragma once

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app_services.h"
#include "command_outcome.h"
#include "script_paths.h"
#include "handler_test_support.h"
#include "transcription/commands.h"

namespace lumaro::testing_support {

inline std::string fixture(const std::string& name) {
    return std::string(LUMARO_NATIVE_FIXTURES) + "/transcription/" + name;
}

inline ScriptPaths fake_daemon(const std::string& script) { return ScriptPaths{"/bin/sh", fixture(script), ""}; }

// The model folder the app names to a fake daemon; nothing is ever read there.
inline std::filesystem::path fake_model_folder() { return "/nonexistent/model folder"; }

// Waits for a child of this process to end and reaps it; gives the signal that
// killed it, or 0 when it exited on its own.
inline int reap_and_get_killing_signal(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
        ADD_FAILURE() << "waitid failed for " << pid;
        return -1;
    }
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

// Blocks until the child has ended, leaving it unreaped for the code under test.
inline void wait_until_ended(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

inline std::string text_of(const CommandOutcome& outcome) {
    if (const auto* text = std::get_if<std::string>(&outcome.value())) return *text;
    if (const auto* failure = std::get_if<Failure>(&outcome.value())) {
        ADD_FAILURE() << "command failed: " << failure->message;
    } else {
        ADD_FAILURE() << "command gave no text";
    }
    return {};
}

// The transcription handlers over one daemon, as the app calls them.
inline CommandOutcome transcribe_base64(DaemonState& daemon, TranscribeAudioBase64Request request) {
    DaemonTranscriber transcriber(daemon, test_events());
    RecordingState recording(daemon.paths());
    AppServices app{recording, transcriber, daemon.paths(), test_events()};
    return encode_reply(handle(app, std::move(request)));
}

inline CommandOutcome transcribe_file(DaemonState& daemon, TranscribeFileRequest request) {
    return encode_reply(DaemonTranscriber(daemon, test_events()).transcribe_user_file(std::move(request)));
}

}  // namespace lumaro::testing_support
