#include "installed_layout.h"

#include <string>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

struct LayoutRow {
    std::string name;
    std::string program;
    std::string base;
};

class InstalledLayoutTest : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(InstalledLayoutTest, ScriptsFollowTheProgramsPrefix) {
    const LayoutRow& row = GetParam();
    const InstalledPaths paths = installed_paths(row.program, "lib/lumaro-rorev");
    EXPECT_EQ(paths.base, row.base);
    EXPECT_EQ(paths.python_env, row.base + "/speech-to-text/whisper-env/bin/python");
    EXPECT_EQ(paths.daemon_script, row.base + "/speech-to-text/transcribe_daemon.py");
    EXPECT_EQ(paths.recorder_script, row.base + "/speech-to-text/recorder.py");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledLayoutTest,
    ::testing::Values(LayoutRow{"debian_package", "/usr/bin/lumaro-voice", "/usr/lib/lumaro-rorev"},
                      LayoutRow{"default_prefix", "/usr/local/bin/lumaro-voice", "/usr/local/lib/lumaro-rorev"},
                      LayoutRow{"unpacked_package", "/tmp/root-x1/usr/bin/lumaro-voice",
                                "/tmp/root-x1/usr/lib/lumaro-rorev"},
                      LayoutRow{"prefix_with_dots", "/opt/a/../b/bin/lumaro-voice", "/opt/b/lib/lumaro-rorev"}),
    testing_support::row_name<LayoutRow>);

}  // namespace
}  // namespace lumaro
