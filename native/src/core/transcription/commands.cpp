#include "transcription/commands.h"

#include <iostream>

#include "lumaro/base/utf8.h"
#include "transcription/base64.h"
#include "transcription/daemon_protocol.h"
#include "transcription/job_progress.h"
#include "transcription/model_folder.h"
#include "transcription/temp_audio.h"

namespace lumaro {

CommandResult<TranscriptionReply> DaemonTranscriber::transcribe_file(TranscribeFileRequest request) {
    return run(std::move(request), "");
}

CommandResult<TranscriptionReply> DaemonTranscriber::transcribe_user_file(TranscribeFileRequest request) {
    std::string shown = request.file_path;
    return run(std::move(request), std::move(shown));
}

CommandResult<TranscriptionReply> DaemonTranscriber::run(TranscribeFileRequest request, std::string shown_file) {
    auto line = encode_daemon_request(request);
    if (!line) return line.error();
    JobProgress job(events_, "job-" + std::to_string(++jobs_started_), std::move(shown_file));
    auto reply = daemon_.exchange(line.value(), [&job](const ReplyLine& reply_line) {
        if (reply_line.kind == ReplyKind::progress) {
            if (auto progress = parse_progress(reply_line.payload)) job.on_progress(*progress);
        } else if (reply_line.kind == ReplyKind::segment) {
            if (auto segment = parse_segment(reply_line.payload)) job.on_segment(*segment);
        }
    });
    if (!reply) return reply.error();
    return TranscriptionReply{std::move(reply).value()};
}

CommandResult<TranscriptionReply> handle(AppServices& app, TranscribeFileRequest request) {
    return app.transcriber.transcribe_user_file(std::move(request));
}

CommandResult<void> handle(AppServices& app, CancelTranscriptionRequest) {
    if (app.transcription_queue != nullptr) app.transcription_queue->drop_queued(DaemonState::kCancelledMessage);
    app.transcriber.cancel();
    return {};
}

CommandResult<TranscriptionReply> handle(AppServices& app, TranscribeAudioBase64Request request) {
    std::string audio = decode_data_url(std::move(request.audio_base64));
    const std::string path = temp_audio_path();
    auto file = write_temp_audio(path, audio);
    if (!file) return file.error();
    // Neither text is needed again; the exchange can take minutes (model loading).
    std::string().swap(audio);
    // `file` stays open until the exchange has returned.
    return app.transcriber.transcribe_file({.file_path = base::utf8_lossy(path),
                                            .model_name = std::move(request.model_name),
                                            .language = std::move(request.language),
                                            .task = std::move(request.task),
                                            .word_timestamps = request.word_timestamps});
}

CommandResult<std::string> handle(AppServices&, ModelFolderPathRequest) {
    return base::utf8_lossy(get_whisper_dir().native());
}

CommandResult<void> handle(AppServices&, OpenModelFolderRequest) {
    open_folder_with(get_whisper_dir(), "xdg-open");
    return {};
}

void seed_tiny_model(const std::filesystem::path& resource_dir) { seed_tiny_model(resource_dir, std::cout, std::cerr); }

}  // namespace lumaro
