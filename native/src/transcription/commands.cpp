#include "transcription/commands.h"

#include <iostream>

#include "lumaro/base/utf8.h"
#include "transcription/base64.h"
#include "transcription/daemon_protocol.h"
#include "transcription/model_folder.h"
#include "transcription/temp_audio.h"

namespace lumaro {

CommandOutcome transcribe_local_file(DaemonState& daemon, std::string file_path, std::string model_name,
                                     std::string language, std::string task) {
    auto request = encode_daemon_request(file_path, language, model_name, task);
    if (!request) return CommandOutcome::failure(request.error().message);
    auto reply = daemon.exchange(request.value());
    if (!reply) return CommandOutcome::failure(reply.error().message);
    return CommandOutcome::text(std::move(reply).value());
}

CommandOutcome transcribe_audio_base64(DaemonState& daemon, std::string audio_base64, std::string model_name,
                                       std::string language, std::string task) {
    std::string audio = decode_data_url(std::move(audio_base64));
    const std::string path = temp_audio_path();
    auto file = write_temp_audio(path, audio);
    if (!file) return CommandOutcome::failure(file.error().message);
    // Neither text is needed again; the exchange can take minutes (model loading).
    std::string().swap(audio);
    // `file` stays open until the exchange has returned.
    return transcribe_local_file(daemon, base::utf8_lossy(path), std::move(model_name), std::move(language),
                                 std::move(task));
}

CommandOutcome get_model_folder_path() { return CommandOutcome::text(base::utf8_lossy(get_whisper_dir().native())); }

CommandOutcome open_model_folder() {
    open_folder_with(get_whisper_dir(), "xdg-open");
    return CommandOutcome::nothing();
}

void seed_tiny_model(const std::filesystem::path& resource_dir) { seed_tiny_model(resource_dir, std::cout, std::cerr); }

}  // namespace lumaro
