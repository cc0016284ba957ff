#include "lumaro/base/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lumaro/base/os_error.h"

extern char** environ;

namespace lumaro::base {
namespace {

class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Moves a descriptor to 3 or above. A pipe end that landed on 0..2 (when the
// app's own standard streams are closed) would be dup2'ed onto itself, and
// must not be closed by the closefrom(3) that follows.
Result<void> lift_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > 2) return {};
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return os_failure(errno);
    fd.reset(lifted);
    return {};
}

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec, so that no other child started meanwhile inherits our end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (auto lifted = lift_above_standard_streams(pipe.read_end); !lifted) return lifted.error();
    if (auto lifted = lift_above_standard_streams(pipe.write_end); !lifted) return lifted.error();
    return pipe;
}

// Sets up child stream `target` as asked. For a pipe, `parent_end` receives the
// parent's end and `child_end` keeps the child's until the spawn is done.
Result<void> plan_stream(SpawnFileActions& actions, Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (mode) {
        case Stdio::inherit: return {};
        case Stdio::null: {
            int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_RDWR, 0);
            if (rc != 0) return os_failure(rc);
            return {};
        }
        case Stdio::pipe: {
            auto pipe = make_pipe();
            if (!pipe) return pipe.error();
            bool child_reads = target == STDIN_FILENO;
            child_end = std::move(child_reads ? pipe.value().read_end : pipe.value().write_end);
            parent_end = std::move(child_reads ? pipe.value().write_end : pipe.value().read_end);
            int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
            if (rc != 0) return os_failure(rc);
            return {};
        }
    }
    return {};
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
    SpawnFileActions actions;
    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];
    const Stdio modes[3] = {request.in, request.out, request.err};
    for (int stream = 0; stream < 3; ++stream) {
        auto planned = plan_stream(actions, modes[stream], stream, parent_ends[stream], child_ends[stream]);
        if (!planned) return planned.error();
    }
    // The child gets exactly its three standard streams, whatever the app has open
    // without close-on-exec (descriptors opened by libraries, for instance).
    int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (rc != 0) return os_failure(rc);

    // The app ignores SIGPIPE; its children should not inherit that, nor any
    // signal mask of the calling thread.
    SpawnAttributes attributes;
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment) {
        for (const std::string& entry : *request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    // posix_spawnp searches PATH only for a name without a slash, as execvp does.
    rc = ::posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                        request.environment ? envp.data() : environ);
    if (rc != 0) return os_failure(rc);

    ChildProcess child(pid);
    child.stdin_ = std::move(parent_ends[0]);
    child.stdout_ = std::move(parent_ends[1]);
    child.stderr_ = std::move(parent_ends[2]);
    return child;  // child_ends close here, so end of stream reaches the parent when the child ends
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
    other.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
        other.reaped_ = true;
    }
    return *this;
}

bool ChildProcess::has_exited() {
    if (reaped_) return true;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return false;
    if (result == pid_) {
        reaped_ = true;
        status_ = status;
    }
    return true;
}

Result<int> ChildProcess::wait() {
    if (reaped_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return os_failure(errno);
    }
    reaped_ = true;
    status_ = status;
    return status;
}

void ChildProcess::kill_hard() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
}

Result<std::pair<std::string, std::string>> read_both(UniqueFd& out, UniqueFd& err, size_t max_err_bytes) {
    std::string texts[2];
    UniqueFd* fds[2] = {&out, &err};
    char buffer[65536];
    for (;;) {
        pollfd polled[2];
        int sources[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
            sources[count++] = i;
        }
        if (count == 0) break;
        if (::poll(polled, count, -1) < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            UniqueFd& fd = *fds[sources[k]];
            ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return os_failure(errno);
            }
            if (got == 0) {
                fd.reset();  // end of stream: stop polling it
                continue;
            }
            std::string& text = texts[sources[k]];
            text.append(buffer, static_cast<size_t>(got));
            // Trimmed in batches, so a chatty stream costs no quadratic copying.
            if (sources[k] == 1 && text.size() / 2 > max_err_bytes) text.erase(0, text.size() - max_err_bytes);
        }
    }
    if (texts[1].size() > max_err_bytes) texts[1].erase(0, texts[1].size() - max_err_bytes);
    return std::pair{std::move(texts[0]), std::move(texts[1])};
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, size_t max_error_bytes) {
    if (argv.empty()) return Error{"no program to run"};
    const std::string& program = argv[0];
    auto child = ChildProcess::spawn({.program = program,
                                      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                      .in = Stdio::null,
                                      .out = Stdio::pipe,
                                      .err = Stdio::pipe});
    if (!child) {
        const int cause = child.error().os_error;
        if (cause == ENOENT) return Error{program + " was not found", cause};
        return Error{"cannot start " + program + ": " + os_error_description(cause), cause};
    }
    auto output = read_both(child->stdout_fd(), child->stderr_fd(), max_error_bytes);
    if (!output) {
        child->kill_hard();
        (void)child->wait();
        return Error{"cannot read the output of " + program + ": " + output.error().message, output.error().os_error};
    }
    auto status = child->wait();
    if (!status) return Error{"waiting for " + program + " failed: " + status.error().message, status.error().os_error};

    ProcessOutput result;
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.term_signal = WTERMSIG(*status);
    result.out = std::move(output->first);
    result.err = std::move(output->second);
    return result;
}

}  // namespace lumaro::base
