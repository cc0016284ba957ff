#include "voice_detector_file.h"

#include <system_error>

#include "transcribe_options.h"

namespace lumaro::whisper::tool {

std::filesystem::path default_voice_detector_file() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::path(".") : self.parent_path();
    const std::filesystem::path beside = dir / "resources" / kVadModelFileName;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
    return dir.parent_path().parent_path() / "share" / "lumaro-rorev" / "resources" / kVadModelFileName;
}

Result<std::optional<VoiceDetector>> voice_detector_at(const std::filesystem::path& file, bool required) {
    std::error_code ec;
    if (!required && !std::filesystem::exists(file, ec)) return std::optional<VoiceDetector>{};
    Result<VoiceDetector> d = VoiceDetector::load(file);
    if (!d) return d.error();
    return std::optional<VoiceDetector>{std::move(*d)};
}

Result<std::optional<VoiceDetector>> chosen_voice_detector(const TranscribeOptions& options) {
    // Without --vad it only tells where speech was heard, for the loop guard: a missing file leaves
    // that to the energy gate rather than failing a transcription that did not ask for it.
    if (options.vad_model.empty()) return voice_detector_at(default_voice_detector_file(), options.vad);
    return voice_detector_at(options.vad_model, true);
}

Result<const VoiceDetector*> VoiceDetectorFile::get() {
    if (!loaded_) loaded_.emplace(VoiceDetector::load(path_));
    if (!*loaded_) return loaded_->error();
    return &loaded_->value();
}

}  // namespace lumaro::whisper::tool
