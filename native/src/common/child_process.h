// Outside programs, started from a program and an argument vector (never a shell).
//
//   SpawnRequest request{.program = "cat", .in = Stdio::pipe, .out = Stdio::pipe};
//   Result<ChildProcess> child = ChildProcess::spawn(request);
//   if (!child) return make_error("Failed to start cat: " + child.error());
//   write_all(child.value().stdin_fd(), "text");
//   child.value().stdin_fd().reset();             // cat sees end of input
//   Result<int> status = child.value().wait();    // raw wait status
//
// A handle owns its pipe ends only. Dropping it closes them and neither signals
// nor reaps the process: the managed states rely on that (a replaced daemon is
// simply let go). Whoever must end or reap the child says so: kill_hard(), wait().
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace lumaro {

enum class Stdio { inherit, pipe, null };

struct SpawnRequest {
    std::string program;            // a path, or a bare name searched in PATH
    std::vector<std::string> args;  // argv[1..]; argv[0] is program
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
};

class ChildProcess {
public:
    // Error text: os_error_text of the failure, e.g. "No such file or directory (os error 2)".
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
// cannot stall while the other is being drained. Gives (out, err); each
// descriptor is closed once its stream has ended.
Result<std::pair<std::string, std::string>> read_both(UniqueFd& out, UniqueFd& err);

}  // namespace lumaro
