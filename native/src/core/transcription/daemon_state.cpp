#include "transcription/daemon_state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "common/paths.h"
#include "lumaro/base/fd_io.h"
#include "lumaro/base/os_error.h"

namespace lumaro {
namespace {

struct ReadLine {
    enum class Status { line, end_of_stream, failed, given_up, stop } status;
    std::string bytes;  // the line without its line feed, or the error text
};

// The one reader of the daemon's output, for the ordinary and the live
// exchange. One byte per read call: nothing after the reply's line feed is
// taken from the pipe, so the handle needs no buffer between exchanges. The
// descriptor is non-blocking; while it has nothing, `give_up` is asked every
// 50 ms, and a readable `stop_fd` (when >= 0) ends the wait with Status::stop,
// keeping what came of the line in `line` for the next call.
ReadLine read_line(const base::UniqueFd& fd, std::string& line, const std::function<bool()>& give_up, int stop_fd) {
    for (;;) {
        char byte;
        ssize_t got = ::read(fd.get(), &byte, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (give_up()) return {ReadLine::Status::given_up, {}};
                pollfd wait[2] = {{.fd = fd.get(), .events = POLLIN, .revents = 0},
                                  {.fd = stop_fd, .events = POLLIN, .revents = 0}};
                if (::poll(wait, 2, 50) > 0 && wait[1].revents != 0) return {ReadLine::Status::stop, {}};
                continue;
            }
            return {ReadLine::Status::failed, base::os_error_text(errno)};
        }
        if (got == 0) {
            // Bytes that came before the end form a last line without a line feed.
            if (line.empty()) return {ReadLine::Status::end_of_stream, {}};
            return {ReadLine::Status::line, std::exchange(line, {})};
        }
        if (byte == '\n') return {ReadLine::Status::line, std::exchange(line, {})};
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
        .args = {paths_.daemon_script, "--no-download", "--model-dir", model_folder_.native()},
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
        outcome = read_reply(daemon, observer, -1);
    }
    exchanging_.store(false);
    // A cancelled request fails with one message whatever ended it: the
    // daemon's own answer, its end, or our kill. A reply that got in first stands.
    const bool answered = outcome && daemon::is_transcript(outcome.value());
    if (cancelled_at_ns_.load() != 0 && !answered) return base::Error{std::string(whisper::kCancelledMessage)};
    // The daemon's word for it, even when the cancel was not ours.
    if (outcome) {
        if (auto error = daemon::reply_error(outcome.value()); error && error->code == whisper::ErrorCode::cancelled)
            return base::Error{std::move(error->message)};
    }
    return outcome;
}

base::Result<std::string> DaemonState::exchange_live(const std::string& request_line, const LineObserver& observer,
                                                     int stop_fd) {
    std::lock_guard lock(mutex_);
    auto chosen = running_daemon();
    if (!chosen) return chosen.error();
    base::ChildProcess& daemon = *chosen.value();
    if (!daemon.stdin_fd().valid() || !daemon.stdout_fd().valid()) return base::Error{"Daemon pipes not available"};
    // The daemon numbers every request it reads; a later cancel must name the right one.
    requests_sent_.fetch_add(1);
    if (auto written = base::write_all(daemon.stdin_fd(), request_line + "\n"); !written) {
        kill_and_release();
        return base::Error{"Failed to write to daemon: " + written.error().message + ". Process might have exited."};
    }
    return read_reply(daemon, observer, stop_fd);
}

base::Result<std::string> DaemonState::read_reply(base::ChildProcess& daemon, const LineObserver& observer,
                                                  int stop_fd) {
    if (!daemon.stdout_fd().valid()) return base::Error{"Daemon stdout not available"};
    const auto give_up = [this] {
        const int64_t at = cancelled_at_ns_.load();
        return at != 0 && now_ns() - at > std::chrono::nanoseconds(kCancelGrace).count();
    };
    std::string partial;
    for (;;) {
        ReadLine line = read_line(daemon.stdout_fd(), partial, give_up, stop_fd);
        switch (line.status) {
            case ReadLine::Status::failed: return base::Error{"Failed to read response from daemon: " + line.bytes};
            case ReadLine::Status::end_of_stream:
                kill_and_release();
                return base::Error{"Daemon process exited unexpectedly."};
            case ReadLine::Status::given_up:
                // Still downloading, decoding with ffmpeg, or not yet listening:
                // a new daemon costs less than waiting.
                kill_and_release();
                return base::Error{std::string(whisper::kCancelledMessage)};
            case ReadLine::Status::stop:
                stop_fd = -1;
                if (auto written = base::write_all(daemon.stdin_fd(), std::string(daemon::kStopLine) + "\n");
                    !written) {
                    kill_and_release();
                    return base::Error{"Failed to write to daemon: " + written.error().message};
                }
                continue;
            case ReadLine::Status::line: break;
        }
        daemon::Line reply = daemon::classify_line(line.bytes);
        if (reply.kind == daemon::LineKind::result) return std::move(reply.payload);
        if (reply.kind == daemon::LineKind::error) return base::Error{std::move(reply.payload)};
        if (observer && reply.kind != daemon::LineKind::other) observer(reply);
    }
}

}  // namespace lumaro
