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
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) throw AudioError("audio file not found: " + file.string());
    if (std::filesystem::is_directory(status)) throw AudioError("not an audio file but a folder: " + file.string());

    // The file: protocol keeps a name such as "http:..." or "concat:..." from being read as an address.
    const std::string input = "file:" + std::filesystem::absolute(file).string();
    const std::vector<std::string> argv = {ffmpeg_program, "-nostdin",  "-threads", "0",     "-i",
                                           input,          "-f",        "s16le",    "-ac",   "1",
                                           "-acodec",      "pcm_s16le", "-ar",      "16000", "-"};
    base::Result<base::ProcessOutput> ran = base::run_process(argv);
    if (!ran) {
        throw AudioError("cannot run ffmpeg to decode " + file.filename().string() + " (" + ran.error().message +
                         "); is ffmpeg installed?");
    }
    const base::ProcessOutput& output = *ran;
    if (!output.succeeded()) {
        if (output.err.find("does not contain any stream") != std::string::npos ||
            output.err.find("matches no streams") != std::string::npos) {
            throw AudioError("no audio stream in " + file.filename().string());
        }
        const std::string reason = last_line(output.err);
        throw AudioError("cannot decode audio from " + file.filename().string() +
                         (reason.empty() ? std::string() : ": " + reason));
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
