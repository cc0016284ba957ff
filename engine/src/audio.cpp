#include "audio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "cancel.h"
#include "lumaro/base/child_process.h"
#include "lumaro/base/os_error.h"

namespace lumaro::whisper {

namespace {

std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) return {};
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

AudioError ffmpeg_failure(const std::string& named, const std::string& input, const std::string& err) {
    if (err.find("does not contain any stream") != std::string::npos ||
        err.find("matches no streams") != std::string::npos) {
        return AudioError(named + "it holds no audio stream");
    }
    // ffmpeg starts its reason with the input's full name; the user knows
    // the file by its own name, said above already.
    std::string reason = last_line(err);
    if (reason.starts_with(input + ": ")) reason.erase(0, input.size() + 2);
    if (reason.find("Invalid data found") != std::string::npos) {
        return AudioError(named + "not an audio or video file (ffmpeg: " + reason + ")");
    }
    return AudioError(named + "ffmpeg could not decode it" + (reason.empty() ? "" : " (ffmpeg: " + reason + ")"));
}

// Ends and reaps ffmpeg when decoding stops early, for whatever reason.
struct Reaper {
    base::ChildProcess& child;
    bool done = false;
    ~Reaper() {
        if (done) return;
        child.kill_hard();
        (void)child.wait();
    }
};

constexpr size_t kMaxErrorBytes = 64 * 1024;

}  // namespace

void decode_audio(const std::filesystem::path& file, const std::function<void(std::span<const float>)>& on_block,
                  const std::string& ffmpeg_program, const std::atomic<bool>* cancel, size_t block_samples) {
    // Every failure names the user's file as they know it, by its name.
    const std::string named = "Could not read audio from \"" + file.filename().string() + "\": ";
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) throw AudioError(named + "the file does not exist (" + file.string() + ")");
    if (std::filesystem::is_directory(status)) throw AudioError(named + "it is a folder, not a file");
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(file, ec) == 0 && !ec) {
        throw AudioError(named + "the file is empty");
    }
    // ffmpeg would only say "Permission denied" of itself; the reason belongs to the file.
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        std::string why = base::os_error_description(errno);
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        throw AudioError(named + "the file cannot be read (" + why + ")");
    }
    throw_if_cancelled(cancel);
    if (block_samples == 0) block_samples = 1;

    // The file: protocol keeps a name such as "http:..." or "concat:..." from being read as an address.
    const std::string input = "file:" + std::filesystem::absolute(file).string();
    base::Result<base::ChildProcess> started =
        base::ChildProcess::spawn({.program = ffmpeg_program,
                                   .args = {"-nostdin", "-threads", "0", "-i", input, "-f", "s16le", "-ac", "1",
                                            "-acodec", "pcm_s16le", "-ar", "16000", "-"},
                                   .in = base::Stdio::null,
                                   .out = base::Stdio::pipe,
                                   .err = base::Stdio::pipe});
    if (!started) {
        const int cause = started.error().os_error;
        const std::string why = cause == ENOENT
                                    ? ffmpeg_program + " was not found"
                                    : "cannot start " + ffmpeg_program + ": " + base::os_error_description(cause);
        throw AudioError(named + "ffmpeg could not be run (" + why + "); is ffmpeg installed?");
    }
    base::ChildProcess& child = *started;
    Reaper reaper{child};

    std::string err;
    std::vector<float> block;
    block.reserve(block_samples);
    int odd_byte = -1;  // the first half of a sample split between two reads
    const auto add_sample = [&](uint8_t low, uint8_t high) {
        const auto value = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
        block.push_back(static_cast<float>(value) / 32768.0f);
        if (block.size() == block_samples) {
            throw_if_cancelled(cancel);
            on_block(block);
            block.clear();
        }
    };
    base::UniqueFd* fds[2] = {&child.stdout_fd(), &child.stderr_fd()};
    uint8_t buffer[65536];
    for (;;) {
        throw_if_cancelled(cancel);
        pollfd polled[2];
        int sources[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
            sources[count++] = i;
        }
        if (count == 0) break;
        // A timeout, so a cancel is seen while ffmpeg works on something slow to decode.
        if (::poll(polled, count, 50) < 0) {
            if (errno == EINTR) continue;
            throw AudioError(named + "cannot read ffmpeg's output (" + base::os_error_description(errno) + ")");
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            base::UniqueFd& fd = *fds[sources[k]];
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw AudioError(named + "cannot read ffmpeg's output (" + base::os_error_description(errno) + ")");
            }
            if (got == 0) {
                fd.reset();
                continue;
            }
            const auto n = static_cast<size_t>(got);
            if (sources[k] == 1) {
                err.append(reinterpret_cast<const char*>(buffer), n);
                if (err.size() > 2 * kMaxErrorBytes) err.erase(0, err.size() - kMaxErrorBytes);
                continue;
            }
            size_t i = 0;
            if (odd_byte >= 0) {
                add_sample(static_cast<uint8_t>(odd_byte), buffer[0]);
                odd_byte = -1;
                i = 1;
            }
            for (; i + 1 < n; i += 2) add_sample(buffer[i], buffer[i + 1]);
            if (i < n) odd_byte = buffer[i];
        }
    }
    const base::Result<int> waited = child.wait();
    reaper.done = true;
    if (!waited) throw AudioError(named + "waiting for ffmpeg failed (" + waited.error().message + ")");
    if (!WIFEXITED(*waited) || WEXITSTATUS(*waited) != 0) throw ffmpeg_failure(named, input, err);
    throw_if_cancelled(cancel);
    if (!block.empty()) on_block(block);
}

std::vector<float> load_audio(const std::filesystem::path& file, const std::string& ffmpeg_program) {
    std::vector<float> samples;
    decode_audio(
        file, [&](std::span<const float> block) { samples.insert(samples.end(), block.begin(), block.end()); },
        ffmpeg_program);
    return samples;
}

}  // namespace lumaro::whisper
