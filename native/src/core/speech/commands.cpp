#include "speech/commands.h"

#include <exception>
#include <thread>

#include "speech/speech_job.h"

namespace lumaro {

CommandResult<void> handle(AppServices& app, SpeakRequest request) {
    SpeechJob job{std::move(request.text), std::move(request.language), std::move(request.gender), request.rate};
    EventSink& events = app.events;
    SpeechState* speech = app.speech;
    const SpeechState::Ticket ticket = speech != nullptr ? speech->begin() : 0;
    try {
        std::thread([job = std::move(job), &events, speech, ticket] {
            // Nothing may escape a detached thread: an exception there ends the app.
            SpeechResult result{false, "speech could not be run"};
            try {
                result = run_speech_job(job, [speech, ticket] { return speech && speech->stopped_since(ticket); });
            } catch (const std::exception& error) {
                result.message = error.what();
            } catch (...) {
            }
            emit(events, SpeechEndedEvent{.ok = result.ok, .message = result.message});
        }).detach();
    } catch (const std::exception&) {
        // No thread could be started: the text is not spoken. The command never fails.
    }
    return {};
}

CommandResult<void> handle(AppServices& app, StopSpeakRequest) {
    if (app.speech != nullptr) app.speech->stop();
    // "-C" cancels every message; spd-say's "-c" would speak a character instead.
    (void)run_to_success({"spd-say", {"-C"}});
    (void)run_to_success({"pkill", {"espeak"}});
    return {};
}

CommandResult<bool> handle(AppServices&, CheckTtsRequest) {
    // Both are always asked, in this order.
    const bool spd_say_found = run_to_success({"which", {"spd-say"}});
    const bool espeak_found = run_to_success({"which", {"espeak"}});
    return spd_say_found || espeak_found;
}

}  // namespace lumaro
