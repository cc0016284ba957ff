#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "handler_test_support.h"

#include "lumaro/testing_support.h"
#include "transcription/model_folder.h"
#include "transcription_test_support.h"

namespace lumaro {
namespace {

using testing_support::call_stateless;

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

struct HomeRow {
    const char* name;
    std::optional<std::string> home;
    std::string expected;
};

const HomeRow kHomeRows[] = {
    {"home_set", "/home/ada", "/home/ada/.cache/whisper"},
    {"home_with_trailing_slash", "/home/ada/", "/home/ada/.cache/whisper"},
    {"home_unset", std::nullopt, "."},
    {"home_not_utf8", "/home/\xFF", "."},
};

class ModelFolderPath : public ::testing::TestWithParam<HomeRow> {};

TEST_P(ModelFolderPath, FollowsHome) {
    ScopedEnv home("HOME", GetParam().home);
    EXPECT_EQ(get_whisper_dir(), fs::path(GetParam().expected));
    EXPECT_EQ(call_stateless(ModelFolderPathRequest{}), CommandOutcome::text(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Rows, ModelFolderPath, ::testing::ValuesIn(kHomeRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(OpenFolder, CreatesAMissingFolderWithParentsThenOpensIt) {
    TempDir dir;
    const fs::path folder = dir.path() / "home" / ".cache" / "whisper";
    const fs::path log = dir.path() / "opened.log";
    ScopedEnv log_env("LUMARO_TEST_OPENED_LOG", log.string());

    open_folder_with(folder, testing_support::fixture("record_opened.sh"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(read_file(log), folder.string() + "\n") << "the opener got the folder as its one argument";
}

TEST(OpenFolder, AMissingOpenerIsIgnored) {
    TempDir dir;
    const fs::path folder = dir.path() / "whisper";
    open_folder_with(folder, "/nonexistent/xdg-open");
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(OpenModelFolder, SucceedsWithNothing) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv path("PATH", (dir.path() / "empty-bin").string());  // no xdg-open to find
    EXPECT_EQ(call_stateless(OpenModelFolderRequest{}), CommandOutcome::nothing());
    EXPECT_TRUE(fs::is_directory(dir.path() / ".cache" / "whisper"));
}

// A resource folder holding a small stand-in for tiny.pt, and HOME in a fresh folder.
class SeedTinyModel : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(resources());
        write_file(resources() / "tiny.pt", "weights");
        fs::permissions(resources() / "tiny.pt",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    fs::path resources() const { return dir_.path() / "share" / "resources"; }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path cached() const { return home() / ".cache" / "whisper" / "tiny.pt"; }

    void seed() {
        out_.str("");
        err_.str("");
        seed_tiny_model(resources(), out_, err_);
    }

    TempDir dir_;
    ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(SeedTinyModel, FirstStartCopiesAndReportsOnceThenStaysSilent) {
    seed();
    EXPECT_EQ(out_.str(), "Successfully copied bundled tiny.pt to cache.\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(read_file(cached()), "weights");
    EXPECT_EQ(fs::status(cached()).permissions(), fs::status(resources() / "tiny.pt").permissions());

    seed();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(SeedTinyModel, AnExistingEmptyModelIsLeftAlone) {
    fs::create_directories(cached().parent_path());
    write_file(cached(), "");
    seed();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(read_file(cached()), "");
}

TEST_F(SeedTinyModel, MissingResourceIsReportedAndNoFolderIsCreated) {
    fs::remove(resources() / "tiny.pt");
    seed();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "Bundled tiny.pt resource not found at \"" + (resources() / "tiny.pt").string() + "\"\n");
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(SeedTinyModel, CopyFailureIsReportedWithTheSystemError) {
    fs::create_directories(home());
    write_file(home() / ".cache", "a file where the folder should be");
    seed();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "Failed to copy bundled tiny.pt to cache: Not a directory (os error 20)\n");
}

TEST_F(SeedTinyModel, WithoutHomeTheModelGoesToTheWorkingDirectory) {
    const fs::path work = dir_.path() / "work";
    fs::create_directories(work);
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    {
        ScopedEnv no_home("HOME", std::nullopt);
        seed();
    }
    fs::current_path(previous);
    EXPECT_EQ(out_.str(), "Successfully copied bundled tiny.pt to cache.\n");
    EXPECT_EQ(read_file(work / "tiny.pt"), "weights");
}

TEST_F(SeedTinyModel, NoResourceFolderMeansNoMessage) {
    out_.str("");
    seed_tiny_model(fs::path(), out_, err_);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    EXPECT_FALSE(fs::exists(home()));
}

struct QuoteRow {
    const char* name;
    std::string path;
    std::string expected;
};

const QuoteRow kQuoteRows[] = {
    {"plain", "/usr/share/app/tiny.pt", "\"/usr/share/app/tiny.pt\""},
    {"quote_and_backslash", "/a\"b\\c", "\"/a\\\"b\\\\c\""},
    {"line_break_and_tab", "/a\nb\tc", "\"/a\\nb\\tc\""},
    {"other_control_character", "/a\x01", "\"/a\\u{1}\""},
    {"c1_control_character", "/a\xC2\x85", "\"/a\\u{85}\""},
    {"utf8_kept", "/caf\xC3\xA9", "\"/caf\xC3\xA9\""},
    {"invalid_byte_as_hex", "/a\xFF", "\"/a\\xFF\""},
};

class QuotePath : public ::testing::TestWithParam<QuoteRow> {};

TEST_P(QuotePath, EscapesSpecialCharacters) { EXPECT_EQ(quote_path(GetParam().path), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, QuotePath, ::testing::ValuesIn(kQuoteRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro
