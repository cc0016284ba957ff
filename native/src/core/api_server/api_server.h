// `lumaro-whisper serve` run for other programs on this computer, while the
// page's switch is on: on the loopback only, with the app's model folder, and
// ended with the app.
//
//   ApiServer server(engine_program, model_folder);
//   ApiServerStatus now = server.set(true);   // "http://127.0.0.1:8765", or why not
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "lumaro/base/child_process.h"

namespace lumaro {

class ApiServer {
public:
    // port 0 takes a free one (tests); the app keeps one address users can configure.
    ApiServer(std::string program, std::filesystem::path model_folder, int port = 8765);
    ~ApiServer();  // stops a running server
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Starts the server (once it listens, or has failed) or stops it (once it
    // has ended); gives the status after.
    ApiServerStatus set(bool enabled);

    // Asks a running server to end, without waiting: for the app's exit.
    void stop_at_exit();

private:
    ApiServerStatus start_locked();
    void stop_locked();

    std::string program_;
    std::filesystem::path model_folder_;
    int port_;
    std::mutex mutex_;
    std::optional<base::ChildProcess> child_;
    std::string address_;
    std::thread log_copier_;  // the server's request log, into the app's
    // The running server's pid file descriptor, for the exit, which takes no lock
    // and must never signal a stranger that reused the pid.
    std::atomic<int> pidfd_{-1};
};

}  // namespace lumaro
