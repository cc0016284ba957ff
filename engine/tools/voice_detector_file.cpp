#include "voice_detector_file.h"

#include <system_error>

namespace lumaro::whisper::tool {

std::filesystem::path default_voice_detector_file() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::path(".") : self.parent_path();
    const std::filesystem::path beside = dir / "resources" / kVadModelFileName;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
    return dir.parent_path().parent_path() / "share" / "lumaro-rorev" / "resources" / kVadModelFileName;
}

Result<std::optional<VoiceDetector>> chosen_voice_detector(const TranscribeOptions& options) {
    const std::filesystem::path file = options.vad_model.empty() ? default_voice_detector_file() : options.vad_model;
    // Without --vad it only tells where speech was heard, for the loop guard: a missing file leaves
    // that to the energy gate rather than failing a transcription that did not ask for it.
    std::error_code ec;
    if (!options.vad && options.vad_model.empty() && !std::filesystem::exists(file, ec))
        return std::optional<VoiceDetector>{};
    Result<VoiceDetector> d = VoiceDetector::load(file);
    if (!d) return d.error();
    return std::optional<VoiceDetector>{std::move(*d)};
}

Result<const VoiceDetector*> VoiceDetectorFile::get() {
    if (!loaded_) loaded_.emplace(VoiceDetector::load(path_));
    if (!*loaded_) return loaded_->error();
    return &loaded_->value();
}

}  // namespace lumaro::whisper::tool
