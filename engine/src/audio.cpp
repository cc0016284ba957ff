#include "audio.h"

#include <cstdint>
#include <cstring>
#include <system_error>

#include "lumaro/base/child_process.h"

namespace lumaro::whisper {

namespace {

std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) return {};
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

std::vector<float> load_audio(const std::filesystem::path& file, const std::string& ffmpeg_program) {
    // Every failure names the user's file as they know it, by its name.
    const std::string named = "Could not read audio from \"" + file.filename().string() + "\": ";
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) throw AudioError(named + "the file does not exist (" + file.string() + ")");
    if (std::filesystem::is_directory(status)) throw AudioError(named + "it is a folder, not a file");
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(file, ec) == 0 && !ec) {
        throw AudioError(named + "the file is empty");
    }

    // The file: protocol keeps a name such as "http:..." or "concat:..." from being read as an address.
    const std::string input = "file:" + std::filesystem::absolute(file).string();
    const std::vector<std::string> argv = {ffmpeg_program, "-nostdin",  "-threads", "0",     "-i",
                                           input,          "-f",        "s16le",    "-ac",   "1",
                                           "-acodec",      "pcm_s16le", "-ar",      "16000", "-"};
    base::Result<base::ProcessOutput> ran = base::run_process(argv);
    if (!ran) {
        throw AudioError(named + "ffmpeg could not be run (" + ran.error().message + "); is ffmpeg installed?");
    }
    const base::ProcessOutput& output = *ran;
    if (!output.succeeded()) {
        if (output.err.find("does not contain any stream") != std::string::npos ||
            output.err.find("matches no streams") != std::string::npos) {
            throw AudioError(named + "it holds no audio stream");
        }
        // ffmpeg starts its reason with the input's full name; the user knows
        // the file by its own name, said above already.
        std::string reason = last_line(output.err);
        if (reason.starts_with(input + ": ")) reason.erase(0, input.size() + 2);
        if (reason.find("Invalid data found") != std::string::npos) {
            throw AudioError(named + "not an audio or video file (ffmpeg: " + reason + ")");
        }
        throw AudioError(named + "ffmpeg could not decode it" + (reason.empty() ? "" : " (ffmpeg: " + reason + ")"));
    }

    std::vector<float> samples(output.out.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t value;
        std::memcpy(&value, output.out.data() + 2 * i, 2);
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

}  // namespace lumaro::whisper
