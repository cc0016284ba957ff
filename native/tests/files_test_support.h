// A stand-in for the desktop's file dialogs: answers queued by the test,
// and the options each dialog was opened with.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/file_dialogs.h"
#include "handler_test_support.h"

namespace lumaro::testing_support {

class FakeDialogs final : public FileDialogs {
public:
    std::optional<std::string> choose_save_path(const SaveDialogOptions& options) override {
        save_asked.push_back(options);
        if (save_answers.empty()) {
            ADD_FAILURE() << "a save dialog nobody expected";
            return std::nullopt;
        }
        std::optional<std::string> answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }
    std::vector<std::string> choose_open_paths(const OpenDialogOptions& options) override {
        open_asked.push_back(options);
        if (open_answers.empty()) {
            ADD_FAILURE() << "an open dialog nobody expected";
            return {};
        }
        std::vector<std::string> answer = open_answers.front();
        open_answers.pop_front();
        return answer;
    }

    std::deque<std::optional<std::string>> save_answers;  // nullopt: cancelled
    std::deque<std::vector<std::string>> open_answers;    // empty: cancelled
    std::vector<SaveDialogOptions> save_asked;
    std::vector<OpenDialogOptions> open_asked;
};

template <typename Request>
CommandOutcome call_with_dialogs(FileDialogs& dialogs, RememberedFolders* folders, Request request) {
    const ScriptPaths none;
    RecordingState recording(none);
    NoTranscriber no_transcriber;
    AppServices app{recording, no_transcriber, none, test_events(), nullptr, &dialogs, folders};
    return encode_reply(handle(app, std::move(request)));
}

}  // namespace lumaro::testing_support
