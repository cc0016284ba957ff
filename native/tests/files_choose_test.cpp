#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/commands.h"
#include "files/remembered_folders.h"
#include "files_test_support.h"
#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeDialogs;
using testing_support::TempDir;

class ChooseAudioFiles : public ::testing::Test {
protected:
    CommandOutcome choose(RememberedFolders* folders) {
        return testing_support::call_with_dialogs(dialogs_, folders, ChooseAudioFilesRequest{});
    }
    CommandOutcome choose() { return choose(&folders_); }

    TempDir audio_;
    TempDir config_;
    FakeDialogs dialogs_;
    RememberedFolders folders_{config_.path() / "folders.json"};
};

TEST_F(ChooseAudioFiles, AnswersTheChosenPathsAsAJsonArrayInTheDialogsOrder) {
    const std::string a = (audio_.path() / "b talk.mp3").string();
    const std::string b = (audio_.path() / "a \"quoted\" réunion.wav").string();
    dialogs_.open_answers.push_back({a, b});
    EXPECT_EQ(choose(), CommandOutcome::text(nlohmann::json::array({a, b}).dump()));
    ASSERT_EQ(dialogs_.open_asked.size(), 1u);
    EXPECT_TRUE(dialogs_.open_asked[0].multiple);
    EXPECT_EQ(dialogs_.open_asked[0].title, "Open Audio");
}

TEST_F(ChooseAudioFiles, CancellingAnswersAnEmptyArrayAndRemembersNothing) {
    dialogs_.open_answers.push_back({});
    EXPECT_EQ(choose(), CommandOutcome::text("[]"));
    EXPECT_FALSE(fs::exists(folders_.file()));
}

TEST_F(ChooseAudioFiles, TheNextDialogOpensInTheFolderOfTheLastChoiceEvenAfterARestart) {
    fs::create_directory(audio_.path() / "talks");
    dialogs_.open_answers = {{(audio_.path() / "talks" / "one.ogg").string()}, {}, {}};
    choose();
    choose();
    RememberedFolders after_restart(folders_.file());
    choose(&after_restart);
    ASSERT_EQ(dialogs_.open_asked.size(), 3u);
    EXPECT_EQ(dialogs_.open_asked[0].folder, "");
    EXPECT_EQ(dialogs_.open_asked[1].folder, (audio_.path() / "talks").string());
    EXPECT_EQ(dialogs_.open_asked[2].folder, (audio_.path() / "talks").string());
}

TEST_F(ChooseAudioFiles, ANameThatIsNotUtf8IsRefusedByName) {
    dialogs_.open_answers.push_back({"/music/caf\xe9.mp3"});
    EXPECT_EQ(choose(), CommandOutcome::failure("Cannot open \"/music/caf\xEF\xBF\xBD.mp3\": its name is not valid "
                                                "UTF-8; rename it and try again"));
}

// "Add from file..." of the models manager: one checkpoint, by path.
TEST(ChooseModelFile, AnswersOnePathOrNothingAndOpensWhereTheLastOneWas) {
    TempDir models;
    TempDir config;
    FakeDialogs dialogs;
    RememberedFolders folders{config.path() / "folders.json"};
    const std::string chosen = (models.path() / "my tuned.pt").string();
    dialogs.open_answers = {{chosen}, {}};
    EXPECT_EQ(testing_support::call_with_dialogs(dialogs, &folders, ChooseModelFileRequest{}),
              CommandOutcome::text(chosen));
    EXPECT_EQ(testing_support::call_with_dialogs(dialogs, &folders, ChooseModelFileRequest{}),
              CommandOutcome::text(""));
    ASSERT_EQ(dialogs.open_asked.size(), 2u);
    EXPECT_FALSE(dialogs.open_asked[0].multiple);
    EXPECT_EQ(dialogs.open_asked[0].filters.at(0).patterns.at(0), "*.pt");
    EXPECT_EQ(dialogs.open_asked[1].folder, models.path().string());
}

TEST(ChooseAudioFilesWithoutDialogs, Fails) {
    EXPECT_EQ(testing_support::call_stateless(ChooseAudioFilesRequest{}),
              CommandOutcome::failure("No file dialog can be shown here"));
}

struct FilterRow {
    const char* name;
    std::string file_name;
    bool shown_as_media;
};

const FilterRow kFilterRows[] = {
    {"mp3", "talk.mp3", true},        {"upper_case_wav", "TALK.WAV", true}, {"m4a", "memo.m4a", true},
    {"opus", "call.opus", true},      {"webm", "clip.webm", true},          {"mkv", "lecture.mkv", true},
    {"flac", "song.flac", true},      {"text", "notes.txt", false},         {"no_extension", "README", false},
    {"mp3_inside", "mp3.txt", false},
};

// The same matching as GTK's patterns for the names tested: "*.<ext>".
bool matches(const std::vector<std::string>& patterns, const std::string& name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        if (pattern == "*") return true;
        const std::string suffix = pattern.substr(1);
        return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

class AudioFileFilters : public ::testing::TestWithParam<FilterRow> {};

TEST_P(AudioFileFilters, MediaFirstByTypeOrNameThenAllFiles) {
    const std::vector<FileFilter> filters = audio_file_filters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, "Audio and video");
    EXPECT_EQ(filters[0].mime_types, (std::vector<std::string>{"audio/*", "video/*"}));
    EXPECT_EQ(matches(filters[0].patterns, GetParam().file_name), GetParam().shown_as_media);
    EXPECT_EQ(filters[1].name, "All files");
    EXPECT_TRUE(matches(filters[1].patterns, GetParam().file_name));
}

INSTANTIATE_TEST_SUITE_P(Rows, AudioFileFilters, ::testing::ValuesIn(kFilterRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro
