#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "common_test_support.h"

namespace lumaro {
namespace {

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

ChildProcess spawn_ok(const SpawnRequest& request) {
    auto child = ChildProcess::spawn(request);
    if (!child) ADD_FAILURE() << "spawn failed: " << child.error();
    return std::move(child).value();
}

TEST(ChildProcess, CatEchoesItsInputAndExitsAtEndOfInput) {
    ChildProcess cat = spawn_ok({.program = "cat", .in = Stdio::pipe, .out = Stdio::pipe});
    ASSERT_TRUE(cat.stdin_fd().valid());
    ASSERT_FALSE(cat.stderr_fd().valid());
    ASSERT_TRUE(write_all(cat.stdin_fd(), "one\ntwo").ok());
    EXPECT_FALSE(cat.has_exited()) << "cat still waits for input";
    cat.stdin_fd().reset();

    auto output = read_both(cat.stdout_fd(), cat.stderr_fd());
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output.value().first, "one\ntwo");
    EXPECT_EQ(output.value().second, "");

    auto status = cat.wait();
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(WIFEXITED(status.value()));
    EXPECT_EQ(WEXITSTATUS(status.value()), 0);
    EXPECT_TRUE(cat.has_exited());
}

TEST(ChildProcess, WaitGivesTheExitStatusAndCanBeAskedAgain) {
    ChildProcess sh = spawn_ok({.program = "/bin/sh", .args = {"-c", "exit 3"}});
    auto status = sh.wait();
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(WIFEXITED(status.value()));
    EXPECT_EQ(WEXITSTATUS(status.value()), 3);
    EXPECT_TRUE(sh.has_exited());
    auto again = sh.wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), status.value());
}

TEST(ChildProcess, ArgumentsReachTheChildUnchangedWithoutAShell) {
    const std::string tricky = "it's $HOME; `x` \"quoted\"";
    ChildProcess printer = spawn_ok({.program = "printf", .args = {"%s|%s", tricky, ""}, .out = Stdio::pipe});
    UniqueFd no_err;
    auto output = read_both(printer.stdout_fd(), no_err);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output.value().first, tricky + "|");
    ASSERT_TRUE(printer.wait().ok());
}

struct MissingProgramRow {
    const char* name;
    const char* program;
};

const MissingProgramRow kMissingPrograms[] = {
    {"absolute_path", "/nonexistent/lumaro-no-such-program"},
    {"bare_name_searched_in_path", "lumaro-no-such-program"},
};

class MissingProgram : public ::testing::TestWithParam<MissingProgramRow> {};

TEST_P(MissingProgram, FailsWithTheSystemErrorText) {
    auto child = ChildProcess::spawn({.program = GetParam().program, .in = Stdio::pipe, .out = Stdio::pipe});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

INSTANTIATE_TEST_SUITE_P(Rows, MissingProgram, ::testing::ValuesIn(kMissingPrograms),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ChildProcess, ADirectoryAsProgramFailsWithPermissionDenied) {
    auto child = ChildProcess::spawn({.program = "/tmp"});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "Permission denied (os error 13)");
}

TEST(ChildProcess, KillHardEndsTheChildWithSigkill) {
    ChildProcess cat = spawn_ok({.program = "cat", .in = Stdio::pipe, .out = Stdio::null});
    cat.kill_hard();
    auto status = cat.wait();
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(WIFSIGNALED(status.value()));
    EXPECT_EQ(WTERMSIG(status.value()), SIGKILL);
}

TEST(ChildProcess, DroppingTheHandleClosesPipesWithoutSignalling) {
    pid_t pid;
    {
        ChildProcess cat = spawn_ok({.program = "cat", .in = Stdio::pipe, .out = Stdio::null});
        pid = cat.pid();
    }
    // cat sees end of input and ends on its own; nothing reaped it yet.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChildProcess, NullStdinReadsAsEmpty) {
    ChildProcess cat = spawn_ok({.program = "cat", .in = Stdio::null, .out = Stdio::pipe, .err = Stdio::pipe});
    auto output = read_both(cat.stdout_fd(), cat.stderr_fd());
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output.value().first, "");
    EXPECT_EQ(output.value().second, "");
    auto status = cat.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), 0);
}

TEST(ChildProcess, ChildGetsOnlyItsThreeStandardStreams) {
    // A descriptor the app holds without close-on-exec must not leak into children.
    UniqueFd leaky(::fcntl(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), F_DUPFD, 100));
    ASSERT_GE(leaky.get(), 100);
    ChildProcess lister = spawn_ok(
        {.program = "/bin/sh", .args = {"-c", "ls /proc/self/fd"}, .in = Stdio::null, .out = Stdio::pipe});
    UniqueFd no_err;
    auto output = read_both(lister.stdout_fd(), no_err);
    ASSERT_TRUE(output.ok()) << output.error();
    // ls itself holds one more descriptor: the directory it lists.
    std::istringstream listing(output.value().first);
    std::vector<int> fds{std::istream_iterator<int>(listing), std::istream_iterator<int>()};
    std::sort(fds.begin(), fds.end());
    ASSERT_EQ(fds.size(), 4u) << output.value().first;
    EXPECT_EQ(fds[0], 0);
    EXPECT_EQ(fds[1], 1);
    EXPECT_EQ(fds[2], 2);
    EXPECT_LT(fds[3], 100) << output.value().first;
    ASSERT_TRUE(lister.wait().ok());
}

TEST(ChildProcess, ChildStartsWithDefaultSigpipe) {
    // The test process ignores SIGPIPE, like the app; `yes` into a closed pipe must still die of it.
    ChildProcess yes = spawn_ok({.program = "yes", .out = Stdio::pipe});
    yes.stdout_fd().reset();
    auto status = yes.wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(WIFSIGNALED(status.value()));
    EXPECT_EQ(WTERMSIG(status.value()), SIGPIPE);
}

TEST(ReadBoth, DrainsBothStreamsLargerThanAPipeBuffer) {
    // stderr is filled first: reading stdout alone to its end would never finish.
    const char* script = "yes e | head -c 300000 >&2; yes o | head -c 400000";
    ChildProcess writer = spawn_ok({.program = "/bin/sh", .args = {"-c", script}, .out = Stdio::pipe, .err = Stdio::pipe});
    auto output = read_both(writer.stdout_fd(), writer.stderr_fd());
    ASSERT_TRUE(output.ok()) << output.error();
    const std::string& out = output.value().first;
    const std::string& err = output.value().second;
    ASSERT_EQ(out.size(), 400000u);
    ASSERT_EQ(err.size(), 300000u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 'o'), 200000);
    EXPECT_EQ(std::count(err.begin(), err.end(), 'e'), 150000);
    EXPECT_FALSE(writer.stdout_fd().valid());
    EXPECT_FALSE(writer.stderr_fd().valid());
    auto status = writer.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), 0);
}

TEST(WriteAll, WritingToAGoneReaderIsBrokenPipe) {
    ChildProcess sh = spawn_ok({.program = "/bin/sh", .args = {"-c", "exit 0"}, .in = Stdio::pipe});
    ASSERT_TRUE(sh.wait().ok());
    auto written = write_all(sh.stdin_fd(), "request\n");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace lumaro
