// The transcription daemon, started on first use and kept for later requests.
//
//   DaemonState daemon(paths, model_folder);      // nothing started yet
//   base::Result<std::string> reply = daemon.exchange(request_line);
//
// The lines are lumaro/daemon_protocol.h's. The daemon is told the app's model
// folder, so the two never work it out apart.
// One lock guards the handle for a whole exchange, so a second caller waits
// until the first has its reply and the daemon never sees overlapping requests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "lumaro/base/child_process.h"
#include "lumaro/base/result.h"
#include "lumaro/daemon_protocol.h"
#include "script_paths.h"

namespace lumaro {

class DaemonState {
public:
    DaemonState(ScriptPaths paths, std::filesystem::path model_folder)
        : paths_(std::move(paths)), model_folder_(std::move(model_folder)) {}
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    // Kills a held daemon (SIGKILL) and closes its pipes, without waiting for it.
    // The app's exit never gets here; it ends the daemon with kill_at_exit().
    ~DaemonState();

    const ScriptPaths& paths() const { return paths_; }

    // Lines that come before the reply (PROGRESS:, SEGMENT: and LIVE:), on the exchanging thread.
    using LineObserver = std::function<void(const daemon::Line&)>;

    // Sends one encoded request line (no line feed) and gives the text after
    // "RESULT:", or fails with the daemon's "ERROR:" text or a message of our own.
    // Starts the daemon when none is running. No time limit, but see cancel().
    base::Result<std::string> exchange(const std::string& request_line, const LineObserver& observer = {});

    // Cancels the exchange in progress, if any, without waiting for it: the
    // daemon is sent SIGUSR1 carrying the request's number (engine/README.md)
    // and answers soon, keeping its model; one that has not answered within
    // kCancelGrace is killed. That exchange then fails with
    // whisper::kCancelledMessage, unless its reply had come already. Safe from
    // any thread.
    void cancel();

    static constexpr std::chrono::milliseconds kCancelGrace{300};

    // A live exchange: sends the stream request line, passes its LIVE: lines
    // to observer, and once stop_fd becomes readable sends the stop line;
    // gives the reply as exchange() does. Holds the lock throughout, like
    // exchange(); cancel() leaves it alone (the recording's stop ends it).
    base::Result<std::string> exchange_live(const std::string& request_line, const LineObserver& observer, int stop_fd);

    // Process id of the held daemon handle, if any (it may have ended since).
    std::optional<pid_t> daemon_pid();

    // Kills the held daemon at once, without the lock: for the app's exit,
    // which must not wait for an exchange that can take minutes. Signals the
    // process through a pid file descriptor, so never a stranger that reused its pid.
    void kill_at_exit();

private:
    // Gives a running daemon: the held one, or a newly started one.
    base::Result<base::ChildProcess*> running_daemon();
    void kill_and_release();
    void forget_pidfd();
    // Lines up to the reply; stop_fd >= 0: a live exchange, whose stop line is sent once it is readable.
    base::Result<std::string> read_reply(base::ChildProcess& daemon, const LineObserver& observer, int stop_fd);

    // Monotonic nanoseconds; 0: no cancel for the exchange in progress.
    static int64_t now_ns();

    ScriptPaths paths_;
    std::filesystem::path model_folder_;
    std::mutex mutex_;
    std::optional<base::ChildProcess> daemon_;
    std::atomic<int> daemon_pidfd_{-1};
    // Request lines written to the held daemon (its numbering of requests), and
    // whether one is waiting for its reply; read by cancel() without the lock.
    std::atomic<int64_t> requests_sent_{0};
    std::atomic<bool> exchanging_{false};
    std::atomic<int64_t> cancelled_at_ns_{0};
};

}  // namespace lumaro
