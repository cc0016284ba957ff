#include "api_server/api_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace lumaro {

namespace {

// The server binds and prints its address before it reads any model, so this
// is only ever reached by one that hangs.
constexpr std::chrono::seconds kStartLimit{10};

std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t from = text.rfind('\n');
    text = from == std::string::npos ? text : text.substr(from + 1);
    constexpr std::string_view kPrefix = "lumaro-whisper serve: ";
    if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
    return text;
}

}  // namespace

ApiServer::ApiServer(std::string program, std::filesystem::path model_folder, int port)
    : program_(std::move(program)), model_folder_(std::move(model_folder)), port_(port) {}

ApiServer::~ApiServer() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

ApiServerStatus ApiServer::set(bool enabled) {
    std::lock_guard lock(mutex_);
    if (!enabled) {
        stop_locked();
        return {};
    }
    if (child_ && !child_->has_exited()) return {.running = true, .address = address_};
    stop_locked();
    return start_locked();
}

ApiServerStatus ApiServer::start_locked() {
    base::Result<base::ChildProcess> started = base::ChildProcess::spawn({
        .program = program_,
        .args = {"serve", "--host", "127.0.0.1", "--port", std::to_string(port_), "--model_dir", model_folder_.native(),
                 "--exit_with_parent"},
        .in = base::Stdio::null,
        .out = base::Stdio::pipe,
        .err = base::Stdio::pipe,
    });
    if (!started) return {.error = "Could not start " + program_ + ": " + started.error().message};
    base::ChildProcess child = std::move(*started);
    // Its first line says where it listens; a server that cannot listen says why on
    // standard error and ends.
    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool out_open = true;
    while (out.find('\n') == std::string::npos && out_open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{child.stdout_fd().get(), POLLIN, 0}, {child.stderr_fd().get(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
            else if (i == 0)
                out_open = false;
            else
                child.stderr_fd().reset();
        }
        if (!child.stderr_fd().valid() && !out_open) break;
    }
    constexpr std::string_view kListening = "Listening on ";
    const size_t at = out.find(kListening);
    const size_t eol = out.find('\n', at);
    if (at == std::string::npos || eol == std::string::npos) {
        ::kill(child.pid(), SIGKILL);
        (void)child.wait();
        const std::string why = last_line(err);
        return {.error = "The server for other apps did not start" + (why.empty() ? std::string(".") : ": " + why)};
    }
    address_ = out.substr(at + kListening.size(), eol - at - kListening.size());
    if (!err.empty()) std::fputs(err.c_str(), stderr);
    // The request log goes on to the app's standard error until the server ends.
    log_copier_ = std::thread([fd = child.stderr_fd().release()] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) std::fwrite(buffer, 1, static_cast<size_t>(n), stderr);
        ::close(fd);
    });
    pidfd_.store(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    child_.emplace(std::move(child));
    return {.running = true, .address = address_};
}

void ApiServer::stop_locked() {
    if (const int fd = pidfd_.exchange(-1); fd >= 0) ::close(fd);
    if (child_) {
        // SIGTERM lets it cancel what runs and remove its uploads; one that will not end is killed.
        if (!child_->has_exited()) ::kill(child_->pid(), SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!child_->has_exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child_->kill_hard();
        (void)child_->wait();
        child_.reset();
    }
    if (log_copier_.joinable()) log_copier_.join();
    address_.clear();
}

void ApiServer::stop_at_exit() {
    // No lock: a start in progress must not hold the exit up.
    if (const int fd = pidfd_.load(); fd >= 0) ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
}

}  // namespace lumaro
