#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lumaro/base/child_process.h"
#include "lumaro/base/fd_io.h"
#include "lumaro/testing_support.h"

namespace lumaro::base {
namespace {

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

ChildProcess spawn_ok(const SpawnRequest& request) {
    auto child = ChildProcess::spawn(request);
    if (!child) ADD_FAILURE() << "spawn failed: " << child.error().message;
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
    ASSERT_TRUE(output.ok()) << output.error().message;
    EXPECT_EQ(output.value().first, "one\ntwo");
    EXPECT_EQ(output.value().second, "");

    auto status = cat.wait();
    ASSERT_TRUE(status.ok()) << status.error().message;
    ASSERT_TRUE(WIFEXITED(status.value()));
    EXPECT_EQ(WEXITSTATUS(status.value()), 0);
    EXPECT_TRUE(cat.has_exited());
}

TEST(ChildProcess, WaitGivesTheExitStatusAndCanBeAskedAgain) {
    ChildProcess sh = spawn_ok({.program = "/bin/sh", .args = {"-c", "exit 3"}});
    auto status = sh.wait();
    ASSERT_TRUE(status.ok()) << status.error().message;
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
    ASSERT_TRUE(output.ok()) << output.error().message;
    EXPECT_EQ(output.value().first, tricky + "|");
    ASSERT_TRUE(printer.wait().ok());
}

TEST(ChildProcess, AGivenEnvironmentReplacesTheAppsOwn) {
    ChildProcess env = spawn_ok({.program = "/usr/bin/env",
                                 .out = Stdio::pipe,
                                 .environment = std::vector<std::string>{"ONLY=this", "EMPTY="}});
    UniqueFd no_err;
    auto output = read_both(env.stdout_fd(), no_err);
    ASSERT_TRUE(output.ok()) << output.error().message;
    EXPECT_EQ(output->first, "ONLY=this\nEMPTY=\n");
    ASSERT_TRUE(env.wait().ok());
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
    EXPECT_EQ(child.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(child.error().os_error, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Rows, MissingProgram, ::testing::ValuesIn(kMissingPrograms),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ChildProcess, ADirectoryAsProgramFailsWithPermissionDenied) {
    auto child = ChildProcess::spawn({.program = "/tmp"});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, "Permission denied (os error 13)");
}

TEST(ChildProcess, KillHardEndsTheChildWithSigkill) {
    ChildProcess cat = spawn_ok({.program = "cat", .in = Stdio::pipe, .out = Stdio::null});
    cat.kill_hard();
    auto status = cat.wait();
    ASSERT_TRUE(status.ok()) << status.error().message;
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
    ASSERT_TRUE(output.ok()) << output.error().message;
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
    ChildProcess lister =
        spawn_ok({.program = "/bin/sh", .args = {"-c", "ls /proc/self/fd"}, .in = Stdio::null, .out = Stdio::pipe});
    UniqueFd no_err;
    auto output = read_both(lister.stdout_fd(), no_err);
    ASSERT_TRUE(output.ok()) << output.error().message;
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
    ChildProcess writer =
        spawn_ok({.program = "/bin/sh", .args = {"-c", script}, .out = Stdio::pipe, .err = Stdio::pipe});
    auto output = read_both(writer.stdout_fd(), writer.stderr_fd());
    ASSERT_TRUE(output.ok()) << output.error().message;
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
    EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}

TEST(RunProcess, ReadsLargeOutputOnBothStreamsWithoutStallingAndKeepsTheTailOfErrors) {
    // More than a pipe buffer on each stream, interleaved.
    const auto ran = run_process(
        {"/bin/sh", "-c",
         "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
         "echo err-line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx >&2; i=$((i+1)); done; exit 3"},
        1000);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->out.size(), 2000u * 71u);
    EXPECT_LE(ran->err.size(), 1000u);
    EXPECT_NE(ran->err.find("err-line-1999-"), std::string::npos);  // the tail is what is kept
}

TEST(RunProcess, TellsAnExitFromASignal) {
    const auto ended = run_process({"/bin/sh", "-c", "printf started; kill -TERM $$"});
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    EXPECT_EQ(ended->out, "started");
    EXPECT_EQ(ended->term_signal, SIGTERM);
    EXPECT_FALSE(ended->succeeded());

    const auto fine = run_process({"/bin/sh", "-c", "printf done; printf note >&2"});
    ASSERT_TRUE(fine.ok()) << fine.error().message;
    EXPECT_TRUE(fine->succeeded());
    EXPECT_EQ(fine->out, "done");
    EXPECT_EQ(fine->err, "note");
}

struct RunFailureRow {
    const char* name;
    std::vector<std::string> argv;
    const char* expected;
};

const RunFailureRow kRunFailures[] = {
    {"no_program", {}, "no program to run"},
    {"missing_program", {"/nonexistent/program"}, "/nonexistent/program was not found"},
    {"missing_in_path", {"lumaro-no-such-program", "-v"}, "lumaro-no-such-program was not found"},
    {"directory", {"/tmp"}, "cannot start /tmp: Permission denied"},
};

class RunProcessFailure : public ::testing::TestWithParam<RunFailureRow> {};

TEST_P(RunProcessFailure, SaysWhyTheProgramDidNotRun) {
    const auto ran = run_process(GetParam().argv);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RunProcessFailure, ::testing::ValuesIn(kRunFailures),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro::base
