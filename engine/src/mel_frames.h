#pragma once
// The log-mel frames transcribe() reads, wherever they are kept: a whole-file Mel in memory, or
// frames spooled as they are computed, in memory while few and in an unlinked temporary file beyond
// that, so a recording of hours costs a bounded amount of memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "mel.h"

namespace lumaro::whisper {

class MelFrames {
public:
    virtual ~MelFrames() = default;
    virtual int n_mels() const = 0;
    virtual int n_frames() const = 0;  // the 30 s of padding included
    // The normalised frames [begin, begin + count), bin by bin: bin m of frame begin + i at
    // out[m * stride + i]. The range must lie within the frames.
    virtual void read(int32_t begin, int32_t count, float* out, size_t stride) const = 0;
};

class MelView : public MelFrames {
public:
    explicit MelView(const Mel& mel) : mel_(mel) {}
    int n_mels() const override { return mel_.n_mels; }
    int n_frames() const override { return mel_.n_frames; }
    void read(int32_t begin, int32_t count, float* out, size_t stride) const override;

private:
    const Mel& mel_;
};

// Takes MelStream's frames (log10, frame-major), then, once told their maximum, gives them floored
// and scaled exactly as log_mel_spectrogram() does.
class MelSpool : public MelFrames {
public:
    // Beyond memory_frames frames, all frames move to a file in folder (empty: the first of
    // temporary_folders() that takes one).
    MelSpool(int n_mels, size_t memory_frames, std::filesystem::path folder = {});
    ~MelSpool() override;
    MelSpool(const MelSpool&) = delete;
    MelSpool& operator=(const MelSpool&) = delete;

    void append(const float* frames, size_t count);
    void finish(float max_log10);
    bool in_file() const { return fd_ >= 0; }

    int n_mels() const override { return n_mels_; }
    int n_frames() const override { return static_cast<int>(frames_); }
    void read(int32_t begin, int32_t count, float* out, size_t stride) const override;

private:
    void spill();
    void write_file(const float* values, size_t count);

    int n_mels_;
    size_t memory_frames_;
    std::filesystem::path folder_;
    std::vector<float> memory_;
    int fd_ = -1;
    size_t frames_ = 0;
    float floor_ = 0.0f;
    bool finished_ = false;
};

// $TMPDIR when set, then /var/tmp, which is on disk where /tmp is often in memory, then /tmp.
std::vector<std::filesystem::path> temporary_folders();

}  // namespace lumaro::whisper
