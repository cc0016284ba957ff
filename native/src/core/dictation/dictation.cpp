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

}  // namespace

std::string_view state_name(DictationState state) {
    switch (state) {
        case DictationState::idle: return "idle";
        case DictationState::listening: return "listening";
        case DictationState::finishing: return "finishing";
    }
    return "idle";
}

Dictation::~Dictation() { (void)cancel(); }

std::string status_line(DictationState state, std::string_view backend) {
    return base::json_text(nlohmann::json{{"state", state_name(state)}, {"backend", backend}});
}

base::Result<void> Dictation::start(const DictationSettings& settings) {
    DictationState idle = DictationState::idle;
    if (!state_.compare_exchange_strong(idle, DictationState::listening))
        return base::Error{"A dictation is already running."};
    const auto fail = [&](std::string message) {
        state_ = DictationState::idle;
        return base::Error{std::move(message)};
    };
    if (app_.recording.recording()) return fail("A recording is running in the window: stop it first.");
    {
        std::lock_guard lock(typing_mutex_);
        if (auto focused = typist_.begin(); !focused) return fail(focused.error().message);
        const bool same_target = last_target_ != 0 && typist_.target() == last_target_;
        progress_ = DictationProgress(same_target ? " " : "");
        typing_failed_.reset();
        cancelled_ = false;
        settings_ = settings;
    }
    CommandResult<std::string> started = handle(app_, StartRecordingRequest{.device_index = settings.device_index});
    if (!started) {
        (void)typist_.end(false);
        return fail(started.error().message);
    }
    std::optional<std::string> wav_path = app_.recording.wav_path();
    auto live = app_.transcriber.start_live({.file_path = wav_path.value_or(""),
                                             .model_name = settings.model_name,
                                             .language = settings.language,
                                             .task = settings.task,
                                             .loop_guard = settings.loop_guard},
                                            [this](const LiveTextEvent& text) { type_committed(text.committed); });
    // Without a live transcription the words come at the stop, all at once.
    if (live) app_.recording.store_live(std::move(live));
    return {};
}

void Dictation::type_committed(const std::string& committed) {
    std::lock_guard lock(typing_mutex_);
    if (cancelled_ || settings_.type_at_stop) return;
    const std::string piece = progress_.next(committed);
    if (piece.empty() || typing_failed_) return;
    if (auto typed = typist_.type(piece); !typed) typing_failed_ = typed.error().message;
}

base::Result<DictationResult> Dictation::stop() {
    DictationState listening = DictationState::listening;
    if (!state_.compare_exchange_strong(listening, DictationState::finishing))
        return base::Error{state() == DictationState::idle ? "No dictation is running."
                                                           : "The dictation is already finishing."};
    const CommandResult<TranscriptionReply> outcome =
        handle(app_, StopRecordingRequest{.model_name = settings_.model_name,
                                          .language = settings_.language,
                                          .task = settings_.task,
                                          .loop_guard = settings_.loop_guard});
    base::Result<std::string> text = final_text(outcome);
    DictationResult result;
    {
        std::lock_guard lock(typing_mutex_);
        if (!text) {
            (void)typist_.end(false);
            state_ = DictationState::idle;
            emit(app_.events, DictationEvent{.text = progress_.text(), .error = text.error().message});
            return text.error();
        }
        const std::string rest = progress_.rest(*text);
        if (!rest.empty() && !typing_failed_) {
            if (auto typed = typist_.type(rest); !typed) typing_failed_ = typed.error().message;
        }
        const bool press_enter = settings_.press_enter && !typing_failed_ && !progress_.text().empty();
        if (auto ended = typist_.end(press_enter); !ended && !typing_failed_) typing_failed_ = ended.error().message;
        last_target_ = progress_.text().empty() || typing_failed_ ? 0 : typist_.target();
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
    {
        std::lock_guard lock(typing_mutex_);
        (void)typist_.end(false);
    }
    state_ = DictationState::idle;
    return true;
}

}  // namespace lumaro
