#pragma once
// Decoding any audio or video file to 16 kHz mono float samples by running ffmpeg.
#include <filesystem>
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

}  // namespace lumaro::whisper
