// list_audio_devices against a fake list-mode recorder run by /bin/sh.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using testing_support::list_devices;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kLister = std::string(LUMARO_NATIVE_FIXTURES) + "/capture/fake_lister.sh";

struct ListingRow {
    const char* name;  // also the fake's behaviour
    CommandOutcome expected;
};

class DeviceListing : public ::testing::TestWithParam<ListingRow> {};

TEST_P(DeviceListing, PassesStandardOutputOnAsText) {
    const ListingRow& row = GetParam();
    ScopedEnv behaviour("FAKE_LISTER", row.name);
    EXPECT_EQ(list_devices({"/bin/sh", "", kLister}), row.expected);
}

const ListingRow kListingRows[] = {
    {"error_object", CommandOutcome::text("{\"error\": \"No audio input device found\"}\n")},
    {"silent", CommandOutcome::text("")},
    {"invalid_utf8",
     CommandOutcome::text("{\"devices\": [{\"index\": 0, \"name\": \"Mic \xEF\xBF\xBD \xEF\xBF\xBD(\"}]}\n")},
    {"noisy_stderr", CommandOutcome::text("{\"devices\": [{\"index\": 3, \"name\": \"pulse\"}]}\n")},
    {"floods_stderr_first", CommandOutcome::text("{\"devices\": []}\n")},
    {"stdin_source", CommandOutcome::text("/dev/null")},
};

INSTANTIATE_TEST_SUITE_P(Rows, DeviceListing, ::testing::ValuesIn(kListingRows),
                         [](const ::testing::TestParamInfo<ListingRow>& row) { return std::string(row.param.name); });

TEST(DeviceListingFailure, MissingInterpreterLaunchesNothing) {
    TempDir dir;
    // The script would leave a mark if anything ran it.
    const fs::path marker = dir.path() / "ran";
    write_file(dir.path() / "lister.sh", "touch '" + marker.string() + "'\n");
    EXPECT_EQ(list_devices({(dir.path() / "no-python").string(), "", (dir.path() / "lister.sh").string()}),
              CommandOutcome::failure("Python Whisper Virtual Env not found."));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(DeviceListingFailure, InterpreterThatCannotRunGivesTheSystemError) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "python";
    write_file(not_executable, "not a program\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(list_devices({not_executable.string(), "", kLister}),
              CommandOutcome::failure("Failed to list devices: Permission denied (os error 13)"));
}

}  // namespace
}  // namespace lumaro
