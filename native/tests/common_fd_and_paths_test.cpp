#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"
#include "common_test_support.h"

namespace lumaro {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndReset) {
    int raw;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = held.get();
    held.reset();
    EXPECT_FALSE(held.valid());
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveTransfersOwnershipAndReleaseGivesItUp) {
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int raw = first.get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);

    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    int released = third.release();
    EXPECT_FALSE(third.valid());
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

TEST(UniqueFd, ResetKeepsErrno) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = ENOENT;
    fd.reset();
    EXPECT_EQ(errno, ENOENT);
}

struct ErrorTextRow {
    const char* name;
    int errnum;
    const char* expected;
};

const ErrorTextRow kErrorTexts[] = {
    {"missing_file", ENOENT, "No such file or directory (os error 2)"},
    {"permission", EACCES, "Permission denied (os error 13)"},
    {"broken_pipe", EPIPE, "Broken pipe (os error 32)"},
    {"symlink_loop", ELOOP, "Too many levels of symbolic links (os error 40)"},
};

class OsErrorText : public ::testing::TestWithParam<ErrorTextRow> {};

TEST_P(OsErrorText, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(GetParam().errnum), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OsErrorText, ::testing::ValuesIn(kErrorTexts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PathExists, FollowsSymbolicLinks) {
    TempDir dir;
    const auto file = dir.path() / "file";
    testing_support::write_file(file, "x");
    std::filesystem::create_symlink(file, dir.path() / "good_link");
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling_link");

    EXPECT_TRUE(path_exists(file.string()));
    EXPECT_TRUE(path_exists(dir.path().string()));
    EXPECT_TRUE(path_exists((dir.path() / "good_link").string()));
    EXPECT_FALSE(path_exists((dir.path() / "dangling_link").string()));
    EXPECT_FALSE(path_exists((dir.path() / "missing").string()));
}

struct TempDirRow {
    const char* name;
    std::optional<std::string> tmpdir;
    const char* expected;
};

const TempDirRow kTempDirRows[] = {
    {"set", "/var/lumaro-tmp", "/var/lumaro-tmp"},
    {"unset", std::nullopt, "/tmp"},
    {"empty_counts_as_unset", "", "/tmp"},
};

class TempDirFromEnvironment : public ::testing::TestWithParam<TempDirRow> {};

TEST_P(TempDirFromEnvironment, UsesTmpdirOrTmp) {
    ScopedEnv tmpdir("TMPDIR", GetParam().tmpdir);
    EXPECT_EQ(temp_dir(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, TempDirFromEnvironment, ::testing::ValuesIn(kTempDirRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro
