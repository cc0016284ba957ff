// The transcription commands and the model cache folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "app_services.h"
#include "commands.h"
#include "lumaro/daemon_protocol.h"
#include "transcription/daemon_state.h"

namespace lumaro {

// Files go to the long-lived daemon, one exchange at a time; its progress and
// segment lines reach the page as events, under one job id a call.
class DaemonTranscriber final : public Transcriber {
public:
    DaemonTranscriber(DaemonState& daemon, EventSink& events) : daemon_(daemon), events_(events) {}
    CommandResult<TranscriptionReply> transcribe_file(TranscribeFileRequest request) override;
    // Defined in live_transcription.cpp.
    std::unique_ptr<LiveTranscription> start_live(TranscribeFileRequest request, LiveTextSink on_text) override;
    CommandResult<TranscriptionReply> transcribe_user_file(TranscribeFileRequest request) override;
    void cancel() override { daemon_.cancel(); }
    void set_spelling(Spelling spelling) override;

private:
    CommandResult<TranscriptionReply> run(TranscribeFileRequest request, std::string shown_file);
    Spelling spelling() const;

    DaemonState& daemon_;
    EventSink& events_;
    std::atomic<uint64_t> jobs_started_{0};
    // Set from the queries lane, read by every transcription.
    mutable std::mutex spelling_mutex_;
    Spelling spelling_;
};

// The daemon's request for a transcription the page asked for.
daemon::Request daemon_request(const TranscribeFileRequest& request, daemon::Request::Source source,
                               const Spelling& spelling);

// A RESULT: payload as the page reads it: a failure's code is for the app, so
// the page's text stays {"error":...} as it always was; anything else unchanged.
std::string reply_for_page(std::string payload);

// Stores the page's audio (a data URL, or bare base64) in the temporary file
// and has it transcribed; the file stays open until the daemon has answered.
CommandResult<TranscriptionReply> handle(AppServices& app, TranscribeAudioBase64Request request);
// The daemon exchange on a file already on disk.
CommandResult<TranscriptionReply> handle(AppServices& app, TranscribeFileRequest request);
CommandResult<std::string> handle(AppServices& app, ModelFolderPathRequest request);
CommandResult<void> handle(AppServices& app, OpenModelFolderRequest request);
// Checks the replacements, keeps the vocabulary's entries that fit the engine's
// prompt, and has every later transcription use both; then keeps them in
// app.spelling_file.
CommandResult<VocabularyFit> handle(AppServices& app, SetSpellingSettingsRequest request);
// The same without keeping them: at start, for the settings kept last time.
CommandResult<VocabularyFit> apply_spelling_settings(AppServices& app, const SetSpellingSettingsRequest& request);

// The page's last settings, kept so that a transcription before the page has
// sent them (a dictation that started the app) uses them too:
// <XDG_CONFIG_HOME, else ~/.config>/<identifier>/spelling.json.
std::filesystem::path spelling_settings_file(std::string_view identifier);
// nullopt when the file is missing or not such an object.
std::optional<SetSpellingSettingsRequest> load_spelling_settings(const std::filesystem::path& file);
// A file that cannot be written is reported on standard error and costs only
// the memory across runs.
void save_spelling_settings(const std::filesystem::path& file, const SetSpellingSettingsRequest& settings);
// Fails the transcriptions queued behind the running one and cancels it; answers at once.
CommandResult<void> handle(AppServices& app, CancelTranscriptionRequest request);

// Start-up step: copies tiny.pt from the resource folder into the model cache
// folder once, reporting on standard output or standard error.
void seed_tiny_model(const std::filesystem::path& resource_dir);

}  // namespace lumaro
