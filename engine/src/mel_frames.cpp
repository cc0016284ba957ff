/*
 * Serves log-mel frames to a reader in one layout, bin by bin, either from a whole spectrogram in
 * memory or from frames spooled as they arrive. The spool takes batches through append(), keeps
 * them in a vector while they fit the memory limit, then moves them all to a temporary file and
 * writes there from then on. finish() supplies the maximum that fixes the floor, so it must follow
 * the last append() and precede the first read(). Floor and scale are applied on each read,
 * because the maximum is unknown while frames still arrive.
 */
#include "mel_frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lumaro::whisper {

namespace {

// With a maximum of 0 the floor is -8: a value of 0 becomes 1.0, and -8 or anything below it
// becomes -1.0.
float normalised(float log10_value, float floor) { return (std::max(log10_value, floor) + 4.0f) / 4.0f; }

std::string os_reason(int error) { return std::strerror(error); }

}  // namespace

// The source holds one bin's frames side by side, so a single copy per bin is enough. Values pass
// through unscaled, and the range is the caller's duty.
void MelView::read(int32_t begin, int32_t count, float* out, size_t stride) const {
    for (int m = 0; m < mel_.n_mels; ++m) {
        const float* src = mel_.data.data() + static_cast<size_t>(m) * static_cast<size_t>(mel_.n_frames) + begin;
        std::copy(src, src + count, out + static_cast<size_t>(m) * stride);
    }
}

std::vector<std::filesystem::path> temporary_folders() {
    std::vector<std::filesystem::path> folders;
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') folders.emplace_back(dir);
    // Comparing with the front drops a repeat of TMPDIR: when that is /tmp, the list is /tmp,
    // /var/tmp.
    for (const char* dir : {"/var/tmp", "/tmp"})
        if (folders.empty() || folders.front() != dir) folders.emplace_back(dir);
    return folders;
}

MelSpool::MelSpool(int n_mels, size_t memory_frames, std::filesystem::path folder)
    : n_mels_(n_mels), memory_frames_(memory_frames), folder_(std::move(folder)) {
    if (n_mels <= 0) throw std::invalid_argument("MelSpool: n_mels must be positive");
}

MelSpool::~MelSpool() {
    if (fd_ >= 0) ::close(fd_);
}

void MelSpool::append(const float* frames, size_t count) {
    if (finished_) throw std::logic_error("MelSpool: frames after finish()");
    const size_t values = count * static_cast<size_t>(n_mels_);
    // Counts the incoming batch too, so memory_ stays within the limit: with a limit of 100 and 90
    // held, 10 more fit, while 11 more spill first.
    if (fd_ < 0 && frames_ + count > memory_frames_) spill();
    if (fd_ >= 0) {
        write_file(frames, values);
    } else {
        memory_.insert(memory_.end(), frames, frames + values);
    }
    frames_ += count;
}

namespace {

// Unlinked from the start (or at once), so the frames go with the process however it ends.
int unlinked_file(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Not every file system supports O_TMPFILE. mkostemp() fills in the X's inside name itself,
    // which is why the unlink below finds the real file.
    std::string name = (folder / "lumaro-mel-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

void MelSpool::spill() {
    const std::vector<std::filesystem::path> folders =
        folder_.empty() ? temporary_folders() : std::vector<std::filesystem::path>{folder_};
    std::string failures;
    for (const std::filesystem::path& folder : folders) {
        fd_ = unlinked_file(folder);
        if (fd_ >= 0) {
            // Later error messages name folder_, so it must be the folder that took the file.
            folder_ = folder;
            break;
        }
        failures += (failures.empty() ? "" : ", ") + folder.string() + ": " + os_reason(errno);
    }
    if (fd_ < 0) throw std::runtime_error("cannot make a temporary file for the spectrogram (" + failures + ")");
    // The held frames go first, before append() writes its new batch, so the file keeps frame
    // order and read() can compute offsets. clear() alone would keep the memory allocated.
    write_file(memory_.data(), memory_.size());
    memory_.clear();
    memory_.shrink_to_fit();
}

void MelSpool::write_file(const float* values, size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(values);
    size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t written = ::write(fd_, bytes, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so it is treated as a full disk.
            const int error = written < 0 ? errno : ENOSPC;
            const size_t megabytes = frames_ * static_cast<size_t>(n_mels_) * sizeof(float) >> 20;
            if (error == ENOSPC || error == EDQUOT) {
                throw std::runtime_error("no space left in " + folder_.string() + " for the spectrogram (" +
                                         std::to_string(megabytes) + " MB written; set TMPDIR to a roomier folder)");
            }
            throw std::runtime_error("cannot write the spectrogram to " + folder_.string() + " (" + os_reason(error) +
                                     ")");
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

void MelSpool::finish(float max_log10) {
    floor_ = max_log10 - 8.0f;
    finished_ = true;
}

void MelSpool::read(int32_t begin, int32_t count, float* out, size_t stride) const {
    if (!finished_) throw std::logic_error("MelSpool: read before finish()");
    if (begin < 0 || count < 0 || static_cast<size_t>(begin) + static_cast<size_t>(count) > frames_)
        throw std::out_of_range("MelSpool: frames out of range");
    const auto n_mels = static_cast<size_t>(n_mels_);
    const float* frames = nullptr;
    std::vector<float> loaded;
    if (fd_ < 0) {
        frames = memory_.data() + static_cast<size_t>(begin) * n_mels;
    } else {
        // pread rather than a mapping: pages read this way are not counted in the process's memory.
        loaded.resize(static_cast<size_t>(count) * n_mels);
        auto* bytes = reinterpret_cast<char*>(loaded.data());
        size_t left = loaded.size() * sizeof(float);
        // Frames lie one after another in the file: with 80 bins, frame 100 starts at byte 100 *
        // 80 * 4 = 32000.
        auto offset = static_cast<off_t>(static_cast<size_t>(begin) * n_mels * sizeof(float));
        while (left > 0) {
            const ssize_t got = ::pread(fd_, bytes, left, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                throw std::runtime_error("cannot read the spectrogram back from " + folder_.string() + " (" +
                                         (got < 0 ? os_reason(errno) : std::string("the file is shorter")) + ")");
            }
            bytes += got;
            offset += got;
            left -= static_cast<size_t>(got);
        }
        frames = loaded.data();
    }
    // Turns frame-major storage into the bin-major output.
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        const float* frame = frames + i * n_mels;
        for (size_t m = 0; m < n_mels; ++m) out[m * stride + i] = normalised(frame[m], floor_);
    }
}

}  // namespace lumaro::whisper
