#include "dictation/dictation.h"

#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"

#include "capture/commands.h"
#include "events.h"

namespace lumaro {
namespace {

// The final reply's text, or the failure it carries.
base::Result<std::string> final_text(const CommandResult<TranscriptionReply>& outcome) {
    if (!outcome) return outcome.error();
    const nlohmann::json reply = nlohmann::json::parse(outcome->text, nullptr, false);
    if (!reply.is_object()) return base::Error{"The transcription's reply is not JSON."};
    if (auto error = reply.find("error"); error != reply.end() && error->is_string() && !error->empty())
        return base::Error{error->get<std::string>()};
    const auto text = reply.find("text");
    return text != reply.end() && text->is_string() ? text->get<std::string>() : std::string();
}

AppServices with_own_parts(const AppServices& app, Transcriber* transcriber, EventSink& events) {
    AppServices own{app.recording, transcriber != nullptr ? *transcriber : app.transcriber, app.paths, events};
    own.dictation_settings = app.dictation_settings;
    return own;
}

}  // namespace

std::string_view state_name(DictationState state) {
    switch (state) {
        case DictationState::idle: return "idle";
        case DictationState::listening: return "listening";
        case DictationState::finishing: return "finishing";
    }
    return "idle";
}

Dictation::Dictation(AppServices& app, Typist& typist, DictationParts parts)
    : level_tee_(app.events, parts.observer),
      app_(with_own_parts(app, parts.transcriber, level_tee_)),
      observer_(parts.observer),
      keys_(typist),
      typist_(&typist) {
    // The clipboard typist has no paste key to press.
    if (parts.clipboard != nullptr && typist.name() != "clipboard") paste_.emplace(typist, *parts.clipboard);
}

Dictation::~Dictation() { (void)cancel(); }

void Dictation::LevelTee::send(std::string_view name, std::string detail_json) {
    if (observer_ != nullptr && name == event_name<InputLevelEvent>()) {
        const nlohmann::json level = nlohmann::json::parse(detail_json, nullptr, false);
        if (auto rms = level.find("rmsDb"); level.is_object() && rms != level.end() && rms->is_number())
            observer_->level(rms->get<double>());
    }
    page_.send(name, std::move(detail_json));
}

std::string status_line(DictationState state, std::string_view backend) {
    return base::json_text(nlohmann::json{{"state", state_name(state)}, {"backend", backend}});
}

base::Result<void> Dictation::start(const DictationSettings& settings) {
    DictationState idle = DictationState::idle;
    if (!state_.compare_exchange_strong(idle, DictationState::listening))
        return base::Error{"A dictation is already running."};
    base::Result<void> started = start_listening(settings);
    if (observer_ != nullptr) {
        if (started)
            observer_->listening();
        else
            observer_->failed(started.error().message);
    }
    return started;
}

base::Result<void> Dictation::start_listening(const DictationSettings& settings) {
    const auto fail = [&](std::string message) {
        app_.recording.set_dictating(false);
        state_ = DictationState::idle;
        return base::Error{std::move(message)};
    };
    std::unique_lock starts = app_.recording.hold_starts();
    if (app_.recording.recording()) return fail("A recording is running in the window: stop it first.");
    {
        std::lock_guard lock(typing_mutex_);
        typist_ = settings.paste && paste_ ? static_cast<Typist*>(&*paste_) : &keys_;
        if (auto focused = typist_->begin(); !focused) return fail(focused.error().message);
        const bool same_target = last_target_ != 0 && typist_->target() == last_target_;
        progress_ = DictationProgress(same_target ? " " : "");
        typing_failed_.reset();
        cancelled_ = false;
        settings_ = settings;
    }
    app_.recording.set_dictating(true);
    CommandResult<std::string> started = start_recording(app_, settings.device_index);
    starts.unlock();
    if (!started) {
        (void)typist_->end(false);
        return fail(started.error().message);
    }
    std::optional<std::string> wav_path = app_.recording.wav_path();
    auto live = app_.transcriber.start_live({.file_path = wav_path.value_or(""),
                                             .model_name = settings.model_name,
                                             .language = settings.language,
                                             .task = settings.task,
                                             .loop_guard = settings.loop_guard,
                                             .faster_less_exact = settings.faster_less_exact},
                                            [this](const LiveTextEvent& text) { type_committed(text.committed); });
    // Without a live transcription the words come at the stop, all at once.
    if (live) app_.recording.store_live(std::move(live));
    return {};
}

void Dictation::type_committed(const std::string& committed) {
    std::lock_guard lock(typing_mutex_);
    if (cancelled_ || settings_.type_at_stop || typist_ != &keys_) return;
    const std::string piece = progress_.next(committed);
    if (piece.empty() || typing_failed_) return;
    if (auto typed = typist_->type(piece); !typed) typing_failed_ = typed.error().message;
}

base::Result<DictationResult> Dictation::stop() {
    DictationState listening = DictationState::listening;
    if (!state_.compare_exchange_strong(listening, DictationState::finishing))
        return base::Error{state() == DictationState::idle ? "No dictation is running."
                                                           : "The dictation is already finishing."};
    base::Result<DictationResult> done = finish();
    if (observer_ != nullptr) {
        if (!done)
            observer_->failed(done.error().message);
        else if (done->typing_failed)
            observer_->failed(*done->typing_failed);
        else
            observer_->finished(*done, keys_.name());
    }
    return done;
}

base::Result<DictationResult> Dictation::finish() {
    const CommandResult<TranscriptionReply> outcome =
        stop_recording(app_,
                       StopRecordingRequest{.model_name = settings_.model_name,
                                            .language = settings_.language,
                                            .task = settings_.task,
                                            .loop_guard = settings_.loop_guard,
                                            .faster_less_exact = settings_.faster_less_exact},
                       app_.transcriber);
    app_.recording.set_dictating(false);
    base::Result<std::string> text = final_text(outcome);
    DictationResult result;
    {
        std::lock_guard lock(typing_mutex_);
        if (!text) {
            (void)typist_->end(false);
            state_ = DictationState::idle;
            emit(app_.events, DictationEvent{.text = progress_.text(), .error = text.error().message});
            return text.error();
        }
        const std::string rest = progress_.rest(*text);
        if (!rest.empty() && !typing_failed_) {
            if (auto typed = typist_->type(rest); !typed) typing_failed_ = typed.error().message;
        }
        const bool press_enter = settings_.press_enter && !typing_failed_ && !progress_.text().empty();
        if (auto ended = typist_->end(press_enter); !ended && !typing_failed_) typing_failed_ = ended.error().message;
        last_target_ = progress_.text().empty() || typing_failed_ ? 0 : typist_->target();
        result = {.text = progress_.text(), .typing_failed = typing_failed_};
    }
    state_ = DictationState::idle;
    emit(app_.events, DictationEvent{.text = result.text, .error = result.typing_failed.value_or("")});
    return result;
}

bool Dictation::cancel() {
    if (state() == DictationState::idle) return false;
    {
        std::lock_guard lock(typing_mutex_);
        cancelled_ = true;
    }
    // Ends the recorder and the live transcription with it.
    app_.recording.kill_recorder();
    app_.recording.set_dictating(false);
    // The next dictation's capture starts at once too.
    app_.recording.prepare_standby();
    {
        std::lock_guard lock(typing_mutex_);
        (void)typist_->end(false);
    }
    state_ = DictationState::idle;
    if (observer_ != nullptr) observer_->cancelled();
    return true;
}

}  // namespace lumaro
