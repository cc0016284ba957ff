#include "transcription/daemon_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <unistd.h>

#include "lumaro/base/fd_io.h"
#include "common/paths.h"
#include "lumaro/base/os_error.h"
#include "transcription/daemon_protocol.h"

namespace lumaro {
namespace {

struct ReadLine {
    enum class Status { line, end_of_stream, failed } status;
    std::string bytes;  // the line without its line feed, or the error text
};

// One byte per read call: nothing after the reply's line feed is taken from
// the pipe, so the handle needs no buffer between exchanges.
ReadLine read_line(const base::UniqueFd& fd) {
    std::string line;
    for (;;) {
        char byte;
        ssize_t got = ::read(fd.get(), &byte, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {ReadLine::Status::failed, base::os_error_text(errno)};
        }
        if (got == 0) {
            // Bytes that came before the end form a last line without a line feed.
            if (line.empty()) return {ReadLine::Status::end_of_stream, {}};
            return {ReadLine::Status::line, std::move(line)};
        }
        if (byte == '\n') return {ReadLine::Status::line, std::move(line)};
        line.push_back(byte);
    }
}

}  // namespace

DaemonState::~DaemonState() {
    std::lock_guard lock(mutex_);
    kill_and_release();
}

std::optional<pid_t> DaemonState::daemon_pid() {
    std::lock_guard lock(mutex_);
    if (!daemon_) return std::nullopt;
    return daemon_->pid();
}

void DaemonState::kill_and_release() {
    if (!daemon_) return;
    daemon_->kill_hard();
    daemon_.reset();
    forget_pidfd();
}

void DaemonState::forget_pidfd() {
    const int old = daemon_pidfd_.exchange(-1);
    if (old >= 0) ::close(old);
}

void DaemonState::kill_at_exit() {
    const int pidfd = daemon_pidfd_.load();
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

base::Result<base::ChildProcess*> DaemonState::running_daemon() {
    // A failed query counts as ended, so a fresh daemon is started rather than
    // writing to one we know nothing about.
    if (daemon_ && !daemon_->has_exited()) return &*daemon_;

    if (!path_exists(paths_.python_env)) return base::Error{"Python Whisper Virtual Env not found."};
    auto started = base::ChildProcess::spawn({
        .program = paths_.python_env,
        // Models are downloaded by the models manager, where the user sees it.
        .args = {paths_.daemon_script, "--no-download"},
        .in = base::Stdio::pipe,
        .out = base::Stdio::pipe,
        .err = base::Stdio::inherit,
    });
    if (!started) return base::Error{"Failed to start transcribe daemon: " + started.error().message};
    // The old handle, if any, is let go: its pipes close, its process is neither signalled nor waited for.
    daemon_ = std::move(started).value();
    forget_pidfd();
    daemon_pidfd_.store(static_cast<int>(::syscall(SYS_pidfd_open, daemon_->pid(), 0)));
    return &*daemon_;
}

base::Result<std::string> DaemonState::exchange(const std::string& request_line) {
    std::lock_guard lock(mutex_);

    auto chosen = running_daemon();
    if (!chosen) return chosen.error();
    base::ChildProcess& daemon = *chosen.value();

    if (!daemon.stdin_fd().valid()) return base::Error{"Daemon stdin not available"};
    // SIGPIPE is ignored process-wide, so a daemon that has gone shows up here as EPIPE.
    if (auto written = base::write_all(daemon.stdin_fd(), request_line + "\n"); !written) {
        kill_and_release();
        return base::Error{"Failed to write to daemon: " + written.error().message + ". Process might have exited."};
    }

    if (!daemon.stdout_fd().valid()) return base::Error{"Daemon stdout not available"};
    for (;;) {
        ReadLine line = read_line(daemon.stdout_fd());
        switch (line.status) {
            case ReadLine::Status::failed: return base::Error{"Failed to read response from daemon: " + line.bytes};
            case ReadLine::Status::end_of_stream:
                kill_and_release();
                return base::Error{"Daemon process exited unexpectedly."};
            case ReadLine::Status::line: break;
        }
        ReplyLine reply = classify_reply_line(line.bytes);
        if (reply.kind == ReplyKind::result) return std::move(reply.payload);
        if (reply.kind == ReplyKind::error) return base::Error{std::move(reply.payload)};
    }
}

}  // namespace lumaro
