#pragma once
// The command lines of the benchmarks that take one recording: a bare argument and "--key value" pairs.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wav_tail.h"

namespace lumaro::whisper::tool {

// Hands each pair to on_option, which returns false for a key it does not know (std::stoi and the
// like may throw on a bad value). False for that, a key without a value, or a second bare argument.
inline bool parse_recording_args(
    const std::vector<std::string>& args, std::filesystem::path& recording,
    const std::function<bool(const std::string& key, const std::string& value)>& on_option) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& k = args[i];
        if (k.rfind("--", 0) != 0) {
            if (!recording.empty()) return false;
            recording = k;
            continue;
        }
        if (i + 1 >= args.size()) return false;
        try {
            if (!on_option(k, args[++i])) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// The recording's samples, or nullopt once the problem is told on standard error as `command`'s.
inline std::optional<std::vector<float>> read_recording(const std::filesystem::path& wav, const std::string& command) {
    std::vector<float> samples;
    try {
        WavTail(wav).read_new(samples);
    } catch (const WavTailError& e) {
        std::cerr << "lumaro-whisper " << command << ": " << e.what() << "\n";
        return std::nullopt;
    }
    if (samples.empty()) {
        std::cerr << "lumaro-whisper " << command << ": " << wav.string() << " holds no samples\n";
        return std::nullopt;
    }
    return samples;
}

// Where a benchmark keeps its checkpoints: DIR when given (kept), else a folder of its own, removed
// when the benchmark ends.
class BenchFolder {
public:
    BenchFolder(std::filesystem::path& dir, const std::string& command) : temporary_(dir.empty()) {
        if (temporary_)
            dir = std::filesystem::temp_directory_path() / ("lumaro-" + command + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path_ = dir;
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (temporary_) std::filesystem::remove_all(path_, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

private:
    bool temporary_;
    std::filesystem::path path_;
};

}  // namespace lumaro::whisper::tool
