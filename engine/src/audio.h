#pragma once
// Decoding any audio or video file to 16 kHz mono float samples by running ffmpeg.
#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::whisper {

// The message is meant for the user: it names the file and what went wrong.
class AudioError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// Samples are s16le / 32768, exactly as the reference's load_audio gives them. ffmpeg_program is
// looked up on PATH when it has no slash. Throws AudioError.
std::vector<float> load_audio(const std::filesystem::path& file, const std::string& ffmpeg_program = "ffmpeg");

// The same samples handed over in blocks of at most block_samples as ffmpeg writes them, so a long
// recording is never held whole. When cancel is set, ffmpeg is ended and Cancelled thrown; the flag
// is looked at between blocks and at least every 50 ms while ffmpeg is silent. Whatever on_block
// throws ends ffmpeg too and is passed on. Throws AudioError.
void decode_audio(const std::filesystem::path& file, const std::function<void(std::span<const float>)>& on_block,
                  const std::string& ffmpeg_program = "ffmpeg", const std::atomic<bool>* cancel = nullptr,
                  size_t block_samples = 160000);

}  // namespace lumaro::whisper
