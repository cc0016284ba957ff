#include "capture/recorder_output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumaro {
namespace {

constexpr double kSilenceDb = -120;

bool parse_number(std::string_view text, double& value) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && std::isfinite(value);
}

}  // namespace

std::optional<InputLevelEvent> parse_level_line(std::string_view line) {
    constexpr std::string_view kPrefix = "LEVEL ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    line.remove_prefix(kPrefix.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    double rms = 0;
    double peak = 0;
    if (!parse_number(line.substr(0, space), rms) || !parse_number(line.substr(space + 1), peak)) return std::nullopt;
    return InputLevelEvent{.rms_db = std::max(rms, kSilenceDb), .peak_db = std::max(peak, kSilenceDb)};
}

std::unique_ptr<RecorderOutput> RecorderOutput::start(base::UniqueFd out, pid_t pid, EventSink& events) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<RecorderOutput> output(
        new RecorderOutput(std::move(out), base::UniqueFd(wake[0]), base::UniqueFd(wake[1]), pid, events));
    try {
        output->thread_ = std::thread([raw = output.get()] { raw->run(); });
    } catch (const std::exception&) {
        return nullptr;
    }
    return output;
}

RecorderOutput::RecorderOutput(base::UniqueFd out, base::UniqueFd wake_read, base::UniqueFd wake_write, pid_t pid,
                               EventSink& events)
    : out_(std::move(out)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      pid_(pid),
      events_(events) {}

RecorderOutput::~RecorderOutput() { finish(); }

std::optional<std::string> RecorderOutput::wait_until_ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return ready_ || ended_; })) {
        return "the recorder captured no audio within " + std::to_string(limit.count() / 1000) + " s";
    }
    if (ready_) return std::nullopt;
    return ended_reason_;
}

void RecorderOutput::expect_end() {
    std::lock_guard lock(mutex_);
    end_expected_ = true;
}

void RecorderOutput::finish() {
    expect_end();
    if (!thread_.joinable()) return;
    const char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

bool RecorderOutput::woken() const {
    pollfd wake{.fd = wake_read_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&wake, 1, 0) > 0;
}

void RecorderOutput::run() {
    std::string pending;
    char buffer[4096];
    pollfd fds[2] = {{.fd = out_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;  // finish(): the end is expected, nothing more to say
        const ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            take_line(std::string_view(pending).substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
    std::string reason = end_reason();
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_reason_ = reason;
        tell = ready_ && !end_expected_;
    }
    changed_.notify_all();
    if (tell) emit(events_, RecordingEndedEvent{.reason = std::move(reason)});
}

void RecorderOutput::take_line(std::string_view line) {
    if (line == "READY") {
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
    } else if (line.starts_with("MOVED ")) {
        emit(events_, RecordingSourceMovedEvent{.source = std::string(line.substr(6))});
    } else if (line.starts_with("ERROR ")) {
        std::lock_guard lock(mutex_);
        last_error_ = line.substr(6);
    } else if (std::optional<InputLevelEvent> level = parse_level_line(line)) {
        emit(events_, *level);
    }
}

std::string RecorderOutput::end_reason() {
    {
        std::lock_guard lock(mutex_);
        if (!last_error_.empty()) return last_error_;
    }
    // The output closes as the process ends; its exit status follows within moments.
    // WNOWAIT leaves the process for its handle's owner to reap.
    for (int tries = 0; tries < 200 && !woken(); ++tries) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (info.si_pid == pid_) {
            const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
            return "the recorder ended unexpectedly (" + std::string(signalled ? "signal " : "exit status ") +
                   std::to_string(info.si_status) + ")";
        }
        ::usleep(10'000);
    }
    return "the recorder ended unexpectedly";
}

}  // namespace lumaro
