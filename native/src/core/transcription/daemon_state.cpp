#include "transcription/daemon_state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lumaro/base/fd_io.h"
#include "common/paths.h"
#include "lumaro/base/os_error.h"
#include "transcription/daemon_protocol.h"

namespace lumaro {
namespace {

struct ReadLine {
    enum class Status { line, end_of_stream, failed, given_up } status;
    std::string bytes;  // the line without its line feed, or the error text
};

// One byte per read call: nothing after the reply's line feed is taken from
// the pipe, so the handle needs no buffer between exchanges. The descriptor is
// non-blocking; while it has nothing, `give_up` is asked every 50 ms.
ReadLine read_line(const base::UniqueFd& fd, const std::function<bool()>& give_up) {
    std::string line;
    for (;;) {
        char byte;
        ssize_t got = ::read(fd.get(), &byte, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (give_up()) return {ReadLine::Status::given_up, {}};
                pollfd wait{.fd = fd.get(), .events = POLLIN, .revents = 0};
                ::poll(&wait, 1, 50);
                continue;
            }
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

bool reply_is_error(const std::string& payload) {
    const nlohmann::json reply = nlohmann::json::parse(payload, nullptr, false);
    return !reply.is_object() || reply.contains("error");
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
    requests_sent_.store(0);
    const int out = daemon_->stdout_fd().get();
    if (out >= 0) ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    return &*daemon_;
}

int64_t DaemonState::now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0, which means "no cancel".
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + 1;
}

void DaemonState::cancel() {
    if (!exchanging_.load()) return;
    int64_t expected = 0;
    // A second cancel keeps the first one's deadline.
    cancelled_at_ns_.compare_exchange_strong(expected, now_ns());
    const int pidfd = daemon_pidfd_.load();
    if (pidfd < 0) return;
    siginfo_t info{};
    info.si_signo = SIGUSR1;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = static_cast<int>(requests_sent_.load());
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGUSR1, &info, 0);
}

base::Result<std::string> DaemonState::exchange(const std::string& request_line, const LineObserver& observer) {
    std::lock_guard lock(mutex_);

    auto chosen = running_daemon();
    if (!chosen) return chosen.error();
    base::ChildProcess& daemon = *chosen.value();

    if (!daemon.stdin_fd().valid()) return base::Error{"Daemon stdin not available"};
    cancelled_at_ns_.store(0);
    // Counted before the write, so a cancel that follows at once names this request.
    requests_sent_.fetch_add(1);
    exchanging_.store(true);
    base::Result<std::string> outcome = base::Error{""};
    // SIGPIPE is ignored process-wide, so a daemon that has gone shows up here as EPIPE.
    if (auto written = base::write_all(daemon.stdin_fd(), request_line + "\n"); !written) {
        kill_and_release();
        outcome = base::Error{"Failed to write to daemon: " + written.error().message + ". Process might have exited."};
    } else {
        outcome = read_reply(daemon, observer);
    }
    exchanging_.store(false);
    // A cancelled request fails with one message whatever ended it: the
    // daemon's own answer, its end, or our kill. A reply that got in first stands.
    if (cancelled_at_ns_.load() != 0) {
        const bool answered = outcome && !reply_is_error(outcome.value());
        if (!answered) return base::Error{kCancelledMessage};
    }
    return outcome;
}

base::Result<std::string> DaemonState::read_reply(base::ChildProcess& daemon, const LineObserver& observer) {
    if (!daemon.stdout_fd().valid()) return base::Error{"Daemon stdout not available"};
    const auto give_up = [this] {
        const int64_t at = cancelled_at_ns_.load();
        return at != 0 && now_ns() - at > std::chrono::nanoseconds(kCancelGrace).count();
    };
    for (;;) {
        ReadLine line = read_line(daemon.stdout_fd(), give_up);
        switch (line.status) {
            case ReadLine::Status::failed: return base::Error{"Failed to read response from daemon: " + line.bytes};
            case ReadLine::Status::end_of_stream:
                kill_and_release();
                return base::Error{"Daemon process exited unexpectedly."};
            case ReadLine::Status::given_up:
                // Still downloading, decoding with ffmpeg, or not yet listening:
                // a new daemon costs less than waiting.
                kill_and_release();
                return base::Error{kCancelledMessage};
            case ReadLine::Status::line: break;
        }
        ReplyLine reply = classify_reply_line(line.bytes);
        if (reply.kind == ReplyKind::result) return std::move(reply.payload);
        if (reply.kind == ReplyKind::error) return base::Error{std::move(reply.payload)};
        if (observer && (reply.kind == ReplyKind::progress || reply.kind == ReplyKind::segment)) observer(reply);
    }
}

}  // namespace lumaro
