// Outside programs, started from a program and an argument vector (never a shell).
//
//   SpawnRequest request{.program = "cat", .in = Stdio::pipe, .out = Stdio::pipe};
//   Result<ChildProcess> child = ChildProcess::spawn(request);
//   if (!child) return Error{"Failed to start cat: " + child.error().message};
//   write_all(child->stdin_fd(), "text");
//   child->stdin_fd().reset();             // cat sees end of input
//   Result<int> status = child->wait();    // raw wait status
//
// A handle owns its pipe ends only. Dropping it closes them and neither signals
// nor reaps the process: the app's managed states rely on that (a replaced
// daemon is simply let go). Whoever must end or reap the child says so:
// kill_hard(), wait(). run_process() does all of it for a program that is run
// to its end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "lumaro/base/result.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::base {

enum class Stdio { inherit, pipe, null };

struct SpawnRequest {
    std::string program;            // a path, or a bare name searched in PATH
    std::vector<std::string> args;  // argv[1..]; argv[0] is program
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // "NAME=value" entries; unset, the child gets this process's environment.
    std::optional<std::vector<std::string>> environment;
};

class ChildProcess {
public:
    // Error: os_failure of the failure, e.g. "No such file or directory (os error 2)".
    static Result<ChildProcess> spawn(const SpawnRequest& request);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }

    // Parent ends of the pipes; invalid unless that stream was Stdio::pipe.
    UniqueFd& stdin_fd() { return stdin_; }
    UniqueFd& stdout_fd() { return stdout_; }
    UniqueFd& stderr_fd() { return stderr_; }

    // Non-blocking: true when the process has ended (it is then reaped) or
    // when the question itself fails.
    bool has_exited();

    // Blocks until the process ends and gives its raw wait status.
    Result<int> wait();

    // SIGKILL; a failure is ignored. Does nothing once the process was reaped,
    // since its pid may already belong to someone else.
    void kill_hard();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Reads two pipes to their ends together, so that a child filling one of them
// cannot stall while the other is being drained. Gives (out, err), of err only
// its last max_err_bytes; each descriptor is closed once its stream has ended.
Result<std::pair<std::string, std::string>> read_both(UniqueFd& out, UniqueFd& err,
                                                      size_t max_err_bytes = std::string::npos);

// How a program run to its end finished, and what it wrote.
struct ProcessOutput {
    int exit_code = -1;   // when it exited normally
    int term_signal = 0;  // non-zero when a signal ended it
    std::string out;      // all of standard output
    std::string err;      // the last max_error_bytes of standard error
    bool succeeded() const { return term_signal == 0 && exit_code == 0; }
};

// Runs argv[0] (searched in PATH when it has no slash) with standard input on
// /dev/null, reads both output streams until they close, then reaps it. The
// error says "<program> was not found" when that is why it could not start.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, size_t max_error_bytes = 64 * 1024);

}  // namespace lumaro::base
