#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/atomic_write.h"
#include "files/commands.h"
#include "files/remembered_folders.h"
#include "files_test_support.h"
#include "handler_test_support.h"
#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeDialogs;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Files larger than `bytes` cannot be written for the scope (EFBIG), as on a full disk.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST(WriteFileAtomically, CreatesANewFileWithTheUsersUmaskAndLeavesNothingElse) {
    TempDir dir;
    const fs::path target = dir.path() / "talk.srt";
    const mode_t old_mask = ::umask(022);
    base::Result<void> saved = write_file_atomically(target, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(read_file(target), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"talk.srt"});
}

TEST(WriteFileAtomically, ReplacesAnExistingFileKeepingItsPermissions) {
    TempDir dir;
    const fs::path target = dir.path() / "notes.txt";
    write_file(target, "an old text that is longer than the new one");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_file_atomically(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"notes.txt"});
}

TEST(WriteFileAtomically, AFailedWriteLeavesTheExistingFileAndNoPartialFile) {
    TempDir dir;
    const fs::path target = dir.path() / "minutes.txt";
    write_file(target, "kept");
    base::Result<void> saved = [&] {
        ScopedFileSizeLimit limit(8);
        return write_file_atomically(target, std::string(64 * 1024, 'x'));
    }();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Could not save \"" + target.string() + "\": File too large (os error 27)");
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"minutes.txt"});
}

struct RefusedRow {
    const char* name;
    std::string relative_target;  // under a fresh folder
    bool make_folder_at_target;
    std::string expected_reason;
};

const RefusedRow kRefusedRows[] = {
    {"missing_folder", "no/such/folder/talk.txt", false, "No such file or directory (os error 2)"},
    {"target_is_a_folder", "talk.txt", true, "it is a folder"},
    {"no_file_name", "folder/", false, "no file name given"},
};

class WriteFileAtomicallyRefuses : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(WriteFileAtomicallyRefuses, NamingTheFileAndWritingNothing) {
    TempDir dir;
    const fs::path target = dir.path() / GetParam().relative_target;
    if (GetParam().make_folder_at_target) fs::create_directory(target);
    const std::vector<std::string> before = folder_entries(dir.path());
    base::Result<void> saved = write_file_atomically(target, "text");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Could not save \"" + target.string() + "\": " + GetParam().expected_reason);
    EXPECT_EQ(folder_entries(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteFileAtomicallyRefuses, ::testing::ValuesIn(kRefusedRows),
                         [](const auto& row) { return std::string(row.param.name); });

struct NameRow {
    const char* name;
    std::string suggested;
    std::string shown;
};

const NameRow kNameRows[] = {
    {"plain", "talk.srt", "talk.srt"},
    {"folders_dropped", "/home/someone/talk.vtt", "talk.vtt"},
    {"relative_folders_dropped", "../../etc/passwd", "passwd"},
    {"control_characters_dropped", "ta\nlk\t.txt", "talk.txt"},
    {"unicode_kept", "réunion du lundi.txt", "réunion du lundi.txt"},
    {"empty", "", "untitled.txt"},
    {"only_a_folder", "talks/", "untitled.txt"},
    {"dot_dot", "..", "untitled.txt"},
};

class SaveDialogName : public ::testing::TestWithParam<NameRow> {};

TEST_P(SaveDialogName, IsABareName) { EXPECT_EQ(save_dialog_name(GetParam().suggested), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(Rows, SaveDialogName, ::testing::ValuesIn(kNameRows),
                         [](const auto& row) { return std::string(row.param.name); });

class SaveTextFile : public ::testing::Test {
protected:
    CommandOutcome save(std::string suggested_name, std::string text) {
        return testing_support::call_with_dialogs(dialogs_, &folders_,
                                                  SaveTextFileRequest{std::move(suggested_name), std::move(text)});
    }

    TempDir documents_;
    TempDir config_;
    FakeDialogs dialogs_;
    RememberedFolders folders_{config_.path() / "folders.json"};
};

TEST_F(SaveTextFile, WritesTheTextWhereTheUserChoseAndAnswersThePath) {
    const fs::path chosen = documents_.path() / "talk.srt";
    dialogs_.save_answers.push_back(chosen.string());
    EXPECT_EQ(save("talk.srt", "1\nhello\n"), CommandOutcome::text(chosen.string()));
    EXPECT_EQ(read_file(chosen), "1\nhello\n");
    ASSERT_EQ(dialogs_.save_asked.size(), 1u);
    EXPECT_EQ(dialogs_.save_asked[0].suggested_name, "talk.srt");
}

TEST_F(SaveTextFile, CancellingAnswersAnEmptyTextAndWritesNothing) {
    dialogs_.save_answers.push_back(std::nullopt);
    EXPECT_EQ(save("talk.srt", "text"), CommandOutcome::text(""));
    EXPECT_TRUE(fs::is_empty(documents_.path()));
    EXPECT_FALSE(fs::exists(folders_.file()));
}

TEST_F(SaveTextFile, AFailedWriteIsAFailureNamingTheFileAndKeepsTheOldOne) {
    const fs::path chosen = documents_.path() / "talk.txt";
    write_file(chosen, "old");
    dialogs_.save_answers.push_back(chosen.string());
    CommandOutcome outcome = [&] {
        ScopedFileSizeLimit limit(2);
        return save("talk.txt", "the new text");
    }();
    EXPECT_EQ(outcome,
              CommandOutcome::failure("Could not save \"" + chosen.string() + "\": File too large (os error 27)"));
    EXPECT_EQ(read_file(chosen), "old");
}

TEST_F(SaveTextFile, TheNextDialogOpensWhereTheLastSaveWentEvenAfterARestart) {
    fs::create_directory(documents_.path() / "exports");
    const fs::path chosen = documents_.path() / "exports" / "a.txt";
    dialogs_.save_answers = {chosen.string(), std::nullopt};
    ASSERT_FALSE(save("a.txt", "a").failed());

    RememberedFolders after_restart(folders_.file());
    testing_support::call_with_dialogs(dialogs_, &after_restart, SaveTextFileRequest{"b.txt", "b"});
    ASSERT_EQ(dialogs_.save_asked.size(), 2u);
    EXPECT_EQ(dialogs_.save_asked[0].folder, "");
    EXPECT_EQ(dialogs_.save_asked[1].folder, (documents_.path() / "exports").string());
}

TEST_F(SaveTextFile, WithoutASaveFolderTheDialogOpensWhereTheAudioCameFrom) {
    folders_.remember_file("audio", documents_.path() / "talk.mp3");
    dialogs_.save_answers.push_back(std::nullopt);
    save("talk.txt", "t");
    ASSERT_EQ(dialogs_.save_asked.size(), 1u);
    EXPECT_EQ(dialogs_.save_asked[0].folder, documents_.path().string());
}

TEST(SaveTextFileWithoutDialogs, Fails) {
    EXPECT_EQ(testing_support::call_stateless(SaveTextFileRequest{"a.txt", "a"}),
              CommandOutcome::failure("No file dialog can be shown here"));
}

struct StoredRow {
    const char* name;
    std::string file_text;  // "" for no file
    std::string expected;   // "<folder>" for the existing folder
};

const StoredRow kStoredRows[] = {
    {"no_file", "", ""},
    {"remembered", R"({"audio": "<folder>"})", "<folder>"},
    {"folder_gone", R"({"audio": "<folder>/gone"})", ""},
    {"relative_path_ignored", R"({"audio": "talks"})", ""},
    {"not_json", "{audio", ""},
    {"not_an_object", R"(["<folder>"])", ""},
    {"not_a_string", R"({"audio": 3})", ""},
};

class RememberedFolderFromFile : public ::testing::TestWithParam<StoredRow> {};

TEST_P(RememberedFolderFromFile, IsUsedOnlyWhenItStillExists) {
    TempDir dir;
    auto with_folder = [&](std::string text) {
        for (size_t at; (at = text.find("<folder>")) != std::string::npos;) text.replace(at, 8, dir.path().string());
        return text;
    };
    const fs::path file = dir.path() / "folders.json";
    if (!GetParam().file_text.empty()) write_file(file, with_folder(GetParam().file_text));
    EXPECT_EQ(RememberedFolders(file).folder("audio"), with_folder(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Rows, RememberedFolderFromFile, ::testing::ValuesIn(kStoredRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RememberedFolders, KeepsEachPurposeApartAndCreatesTheConfigFolder) {
    TempDir dir;
    fs::create_directories(dir.path() / "audio" / "in");
    const fs::path file = dir.path() / "config" / "app" / "folders.json";
    RememberedFolders folders(file);
    folders.remember_file("audio", dir.path() / "audio" / "in" / "a.wav");
    folders.remember_file("save", dir.path() / "out.txt");
    EXPECT_EQ(folders.folder("audio"), (dir.path() / "audio" / "in").string());
    EXPECT_EQ(folders.folder("save"), dir.path().string());
    EXPECT_EQ(folders.folder("other"), "");
}

TEST(RememberedFolders, XdgConfigHomeIsUsedWhenAbsolute) {
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(remembered_folders_file("app.id"), fs::path("/somewhere/config/app.id/folders.json"));
    testing_support::ScopedEnv relative("XDG_CONFIG_HOME", "config");
    testing_support::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(remembered_folders_file("app.id"), fs::path("/home/someone/.config/app.id/folders.json"));
}

}  // namespace
}  // namespace lumaro
