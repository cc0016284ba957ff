// The live exchange with the daemon: the stream request, its LIVE lines, the
// stop line when the recording is complete, and the reply.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "lumaro/base/fd_io.h"
#include "lumaro/base/os_error.h"
#include "transcription/daemon_protocol.h"
#include "transcription/daemon_state.h"

namespace lumaro {
namespace {

constexpr std::string_view kLive = "LIVE:";
constexpr std::string_view kStopLine = "{\"stop\":true}\n";

}  // namespace

base::Result<std::string> DaemonState::exchange_live(const std::string& request_line,
                                                     const std::function<void(std::string_view)>& on_live,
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

    // Chunks may be read here: the daemon writes nothing after its reply until
    // the next request, so nothing of a later exchange can be taken.
    std::string pending;
    bool stop_sent = false;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{.fd = daemon.stdout_fd().get(), .events = POLLIN, .revents = 0},
                         {.fd = stop_sent ? -1 : stop_fd, .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return base::Error{"Failed to wait for the daemon: " + base::os_error_text(errno)};
        }
        if (fds[1].revents != 0) {
            stop_sent = true;
            if (auto written = base::write_all(daemon.stdin_fd(), std::string(kStopLine)); !written) {
                kill_and_release();
                return base::Error{"Failed to write to daemon: " + written.error().message};
            }
        }
        if (fds[0].revents == 0) continue;
        const ssize_t got = ::read(daemon.stdout_fd().get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return base::Error{"Failed to read response from daemon: " + base::os_error_text(errno)};
        }
        if (got == 0) {
            kill_and_release();
            return base::Error{"Daemon process exited unexpectedly."};
        }
        pending.append(chunk, static_cast<size_t>(got));
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
            const std::string_view line = std::string_view(pending).substr(0, newline);
            if (line.starts_with(kLive)) {
                on_live(line.substr(kLive.size()));
                continue;
            }
            ReplyLine reply = classify_reply_line(line);
            if (reply.kind == ReplyKind::result) return std::move(reply.payload);
            if (reply.kind == ReplyKind::error) return base::Error{std::move(reply.payload)};
        }
    }
}

}  // namespace lumaro
