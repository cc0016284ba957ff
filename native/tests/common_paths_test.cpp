#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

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
