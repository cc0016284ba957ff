#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/commands.h"
#include "files/opened_files.h"
#include "handler_test_support.h"

namespace lumaro {
namespace {

using testing_support::RecordedEvents;
using Paths = std::vector<std::string>;

CommandOutcome take(OpenedFiles& opened) {
    const ScriptPaths none;
    RecordingState recording(none);
    testing_support::NoTranscriber no_transcriber;
    AppServices app{recording, no_transcriber, none, testing_support::test_events()};
    app.opened = &opened;
    return encode_reply(handle(app, TakeOpenedFilesRequest{}));
}

TEST(OpenedFiles, WaitForThePageInArrivalOrderThenGoAsEvents) {
    RecordedEvents page;
    OpenedFiles opened(page);
    opened.deliver({"/a/one.mp3", "/b/two \"quoted\".wav"});
    opened.deliver({});
    opened.deliver({"/c/three.ogg"});
    EXPECT_TRUE(page.sent().empty());

    EXPECT_EQ(take(opened), CommandOutcome::text(R"(["/a/one.mp3","/b/two \"quoted\".wav","/c/three.ogg"])"));
    EXPECT_EQ(take(opened), CommandOutcome::text("[]"));

    opened.deliver({"/d/four.mp3", "/e/five.mp3"});
    opened.deliver({});
    const auto sent = page.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "open-files");
    EXPECT_EQ(sent[0].detail_json, R"({"paths":["/d/four.mp3","/e/five.mp3"]})");
}

TEST(OpenedFiles, WithoutAnInboxThereIsNothingToTake) {
    EXPECT_EQ(testing_support::call_stateless(TakeOpenedFilesRequest{}), CommandOutcome::text("[]"));
}

}  // namespace
}  // namespace lumaro
