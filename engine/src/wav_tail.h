#pragma once
// Following a WAV file that another process is still writing: each read takes only the samples
// added since the last one, so a live session never reads the recording twice. The header's sizes
// are not trusted (a writer patches them after the data), only the format and where the data start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "lumaro/base/unique_fd.h"

namespace lumaro::whisper {

// What was wrong with the file, for the user: it names the file.
class WavTailError : public std::runtime_error {
    using runtime_error::runtime_error;
};

class WavTail {
public:
    // Opens the file; its header may still be on its way. Throws WavTailError.
    explicit WavTail(const std::filesystem::path& file);

    // Appends the 16-bit samples written since the last call, as floats in [-1, 1) (s16 / 32768);
    // a stereo file (a microphone beside the computer's sound) is mixed to mono, each frame the mean
    // of its two channels. A header not yet complete gives nothing; one that is not 16 kHz mono or
    // stereo 16-bit PCM throws. Returns how many samples were appended.
    size_t read_new(std::vector<float>& out);

private:
    bool read_header();

    std::filesystem::path path_;
    base::UniqueFd fd_;
    std::optional<int64_t> data_offset_;  // known once the header is complete
    int64_t consumed_ = 0;                // data bytes taken so far
    int channels_ = 1;
};

}  // namespace lumaro::whisper
