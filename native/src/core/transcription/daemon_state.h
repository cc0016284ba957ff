// The transcription daemon, started on first use and kept for later requests.
//
//   DaemonState daemon(paths);                    // nothing started yet
//   base::Result<std::string> reply = daemon.exchange(request_line);
//
// One lock guards the handle for a whole exchange, so a second caller waits
// until the first has its reply and the daemon never sees overlapping requests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "lumaro/base/child_process.h"
#include "lumaro/base/result.h"
#include "script_paths.h"

namespace lumaro {

class DaemonState {
public:
    explicit DaemonState(ScriptPaths paths) : paths_(std::move(paths)) {}
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    // Kills a held daemon (SIGKILL) and closes its pipes, without waiting for it.
    // The app's exit never gets here; it ends the daemon with kill_at_exit().
    ~DaemonState();

    const ScriptPaths& paths() const { return paths_; }

    // Sends one encoded request line (no line feed) and gives the text after
    // "RESULT:", or fails with the daemon's "ERROR:" text or a message of our own.
    // Starts the daemon when none is running. No time limit.
    base::Result<std::string> exchange(const std::string& request_line);

    // A live exchange (daemon_live.cpp): sends the stream request line, passes
    // the text after each "LIVE:" line to on_live, and once stop_fd becomes
    // readable sends the stop line; gives the reply as exchange() does. Holds
    // the lock throughout, like exchange().
    base::Result<std::string> exchange_live(const std::string& request_line,
                                            const std::function<void(std::string_view)>& on_live, int stop_fd);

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

    ScriptPaths paths_;
    std::mutex mutex_;
    std::optional<base::ChildProcess> daemon_;
    std::atomic<int> daemon_pidfd_{-1};
};

}  // namespace lumaro
