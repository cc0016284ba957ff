// The overview of a whole audio file that the player draws: its loudest
// sample in each short step, decoded once by ffmpeg as a stream (a 3-hour
// file never sits in memory as samples), then grouped into as many buckets
// as the page has pixels.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "lumaro/base/result.h"

namespace lumaro {

// The step of the fine peaks: 10 ms at the 8 kHz the overview is decoded at.
inline constexpr int kPeakSampleRate = 8000;
inline constexpr size_t kSamplesPerFinePeak = 80;
inline constexpr double kFinePeakSeconds = static_cast<double>(kSamplesPerFinePeak) / kPeakSampleRate;

// The loudest |sample| (0..1) of each 10 ms of `file`'s first audio stream,
// mixed to mono; `ffmpeg` is the program run. The error says what ffmpeg said.
base::Result<std::vector<float>> decode_fine_peaks(const std::filesystem::path& file,
                                                   const std::string& ffmpeg = "ffmpeg");

// Fine peaks of little-endian signed 16-bit mono samples, as ffmpeg writes them.
class PeakAccumulator {
public:
    void add(const unsigned char* bytes, size_t count);
    // The peaks, the last partial step included.
    std::vector<float> finish();

private:
    std::vector<float> peaks_;
    int carry_ = -1;  // the low byte of a sample split across two reads
    size_t in_step_ = 0;
    int loudest_ = 0;
};

// `fine` grouped into `buckets` equal spans of time, the loudest of each.
std::vector<double> bucket_peaks(const std::vector<float>& fine, size_t buckets);

}  // namespace lumaro
