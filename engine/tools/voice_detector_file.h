#pragma once
// Where lumaro-whisper finds the voice detector's model, and the model loaded once when first wanted.
#include <filesystem>
#include <optional>

#include "lumaro/whisper.h"
#include "vad.h"

namespace lumaro::whisper::tool {

struct TranscribeOptions;

// resources/ beside the program (a development build), else the installed
// <prefix>/share/lumaro-rorev/resources/ for <prefix>/lib/lumaro-rorev/lumaro-whisper.
std::filesystem::path default_voice_detector_file();

// The detector in file; when it is not required, none if the file is missing.
Result<std::optional<VoiceDetector>> voice_detector_at(const std::filesystem::path& file, bool required);

// The detector in --vad_model, else the installed one. --vad True or a --vad_model given needs it
// loaded; otherwise none when the installed file is missing.
Result<std::optional<VoiceDetector>> chosen_voice_detector(const TranscribeOptions& options);

class VoiceDetectorFile {
public:
    explicit VoiceDetectorFile(std::filesystem::path path) : path_(std::move(path)) {}
    // The detector, loaded on the first call; a failure is given again without reading the file anew.
    Result<const VoiceDetector*> get();

private:
    std::filesystem::path path_;
    std::optional<Result<VoiceDetector>> loaded_;
};

}  // namespace lumaro::whisper::tool
