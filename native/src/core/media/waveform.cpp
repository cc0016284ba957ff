#include "media/waveform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lumaro/base/child_process.h"
#include "lumaro/base/os_error.h"

namespace lumaro {

void PeakAccumulator::add(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (carry_ < 0) {
            carry_ = bytes[i];
            continue;
        }
        const auto sample = static_cast<int16_t>(static_cast<uint16_t>(carry_ | (bytes[i] << 8)));
        carry_ = -1;
        loudest_ = std::max(loudest_, std::abs(static_cast<int>(sample)));
        if (++in_step_ == kSamplesPerFinePeak) {
            peaks_.push_back(static_cast<float>(loudest_) / 32768.0f);
            in_step_ = 0;
            loudest_ = 0;
        }
    }
}

std::vector<float> PeakAccumulator::finish() {
    if (in_step_ > 0) peaks_.push_back(static_cast<float>(loudest_) / 32768.0f);
    in_step_ = 0;
    loudest_ = 0;
    return std::move(peaks_);
}

base::Result<std::vector<float>> decode_fine_peaks(const std::filesystem::path& file, const std::string& ffmpeg) {
    base::SpawnRequest request{
        .program = ffmpeg,
        .args = {"-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar",
                 std::to_string(kPeakSampleRate), "-f", "s16le", "-acodec", "pcm_s16le", "pipe:1"},
        .in = base::Stdio::null,
        .out = base::Stdio::pipe,
        .err = base::Stdio::pipe};
    base::Result<base::ChildProcess> child = base::ChildProcess::spawn(request);
    if (!child) return base::Error{"Could not start ffmpeg to draw the waveform: " + child.error().message};
    PeakAccumulator peaks;
    std::string said;
    std::array<unsigned char, 64 * 1024> buffer{};
    // Both pipes at once: a damaged file can make ffmpeg say more than a pipe holds.
    base::UniqueFd* streams[2] = {&child->stdout_fd(), &child->stderr_fd()};
    while (streams[0]->valid() || streams[1]->valid()) {
        std::array<pollfd, 2> polled{};
        std::array<int, 2> which{};
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]->valid()) continue;
            polled[count] = pollfd{streams[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
        if (::poll(polled.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            child->kill_hard();
            (void)child->wait();
            return base::Error{"Could not read ffmpeg's output: " + base::os_error_text(errno)};
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            base::UniqueFd& fd = *streams[which[k]];
            const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fd.reset();
            } else if (which[k] == 0) {
                peaks.add(buffer.data(), static_cast<size_t>(got));
            } else if (said.size() < 4096) {
                said.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
            }
        }
    }
    base::Result<int> status = child->wait();
    if (!status) return status.error();
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string message = said.substr(0, said.find('\n'));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        return base::Error{"ffmpeg could not read \"" + file.filename().string() + "\"" +
                           (message.empty() ? std::string() : ": " + message)};
    }
    return peaks.finish();
}

std::vector<double> bucket_peaks(const std::vector<float>& fine, size_t buckets) {
    std::vector<double> out(buckets, 0.0);
    if (buckets == 0 || fine.empty()) return out;
    for (size_t b = 0; b < buckets; ++b) {
        const size_t from = b * fine.size() / buckets;
        const size_t to = std::max(from + 1, (b + 1) * fine.size() / buckets);
        float loudest = 0;
        for (size_t i = from; i < to && i < fine.size(); ++i) loudest = std::max(loudest, fine[i]);
        out[b] = loudest;
    }
    return out;
}

}  // namespace lumaro
