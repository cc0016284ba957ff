#include "transcription/commands.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"
#include "lumaro/base/utf8.h"
#include "transcription/base64.h"
#include "transcription/job_progress.h"
#include "transcription/model_folder.h"
#include "transcription/temp_audio.h"

namespace lumaro {

daemon::Request daemon_request(const TranscribeFileRequest& request, daemon::Request::Source source,
                               const Spelling& spelling) {
    daemon::Request line{
        .source = source,
        .path = request.file_path,
        .language = request.language,
        .model_name = request.model_name,
        .task = request.task,
        .word_timestamps = request.word_timestamps,
        .loop_guard = request.loop_guard,
        // int8 where the CPU has VNNI; elsewhere it would be slower, so float32 stays.
        .compute_type = request.faster_less_exact ? whisper::faster_compute_type() : whisper::ComputeType::float32};
    // Sent only when asked for, so a plain request keeps its keys; a stream skips silence anyway.
    if (request.vad) line.vad = true;
    add_spelling(line, spelling);
    return line;
}

void DaemonTranscriber::set_spelling(Spelling spelling) {
    const std::lock_guard lock(spelling_mutex_);
    spelling_ = std::move(spelling);
}

Spelling DaemonTranscriber::spelling() const {
    const std::lock_guard lock(spelling_mutex_);
    return spelling_;
}

std::string reply_for_page(std::string payload) {
    if (!daemon::reply_error(payload)) return payload;
    nlohmann::ordered_json reply = nlohmann::ordered_json::parse(payload);
    if (reply.erase("code") == 0) return payload;
    return base::json_text(reply);
}

CommandResult<TranscriptionReply> DaemonTranscriber::transcribe_file(TranscribeFileRequest request) {
    return run(std::move(request), "");
}

CommandResult<TranscriptionReply> DaemonTranscriber::transcribe_user_file(TranscribeFileRequest request) {
    std::string shown = request.file_path;
    return run(std::move(request), std::move(shown));
}

CommandResult<TranscriptionReply> DaemonTranscriber::run(TranscribeFileRequest request, std::string shown_file) {
    auto line = daemon::encode_request(daemon_request(request, daemon::Request::Source::file, spelling()));
    if (!line) return line.error();
    JobProgress job(events_, "job-" + std::to_string(++jobs_started_), std::move(shown_file));
    auto reply = daemon_.exchange(line.value(), [&job](const daemon::Line& seen) {
        if (seen.kind == daemon::LineKind::progress) {
            if (auto progress = daemon::parse_progress(seen.payload)) job.on_progress(*progress);
        } else if (seen.kind == daemon::LineKind::segment) {
            if (auto segment = daemon::parse_segment(seen.payload)) job.on_segment(*segment);
        }
    });
    if (!reply) return reply.error();
    return TranscriptionReply{reply_for_page(std::move(reply).value())};
}

CommandResult<TranscriptionReply> handle(AppServices& app, TranscribeFileRequest request) {
    return app.transcriber.transcribe_user_file(std::move(request));
}

CommandResult<void> handle(AppServices& app, CancelTranscriptionRequest) {
    if (app.transcription_queue != nullptr)
        app.transcription_queue->drop_queued(std::string(whisper::kCancelledMessage));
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
    return app.transcriber.transcribe_file(transcription_of(base::utf8_lossy(path), std::move(request)));
}

CommandResult<VocabularyFit> handle(AppServices& app, SetSpellingSettingsRequest request) {
    CommandResult<VocabularyFit> fit = apply_spelling_settings(app, request);
    if (fit && !app.spelling_file.empty()) save_spelling_settings(app.spelling_file, request);
    return fit;
}

CommandResult<VocabularyFit> apply_spelling_settings(AppServices& app, const SetSpellingSettingsRequest& request) {
    Spelling spelling;
    if (!base::trim_unicode_whitespace(request.replacements).empty()) {
        auto table = whisper::parse_replacements(request.replacements);
        if (!table) return base::Error{"The replacements cannot be used: " + table.error().message};
        spelling.replacements = std::move(*table);
    }
    std::vector<std::string> entries = vocabulary_entries(request.vocabulary);
    const size_t kept = entries_fitting(entries, get_whisper_dir());
    VocabularyFit fit{.kept = kept, .dropped = {}};
    fit.dropped.assign(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    entries.resize(kept);
    spelling.vocabulary = std::move(entries);
    if (app.dictation_transcriber != nullptr) app.dictation_transcriber->set_spelling(spelling);
    app.transcriber.set_spelling(std::move(spelling));
    return fit;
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
