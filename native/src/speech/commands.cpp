#include "speech/commands.h"

#include <exception>
#include <thread>

#include "speech/speech_job.h"

namespace lumaro {

CommandOutcome speak_text(std::string text, std::string language, std::string gender, double rate) {
    SpeechJob job{std::move(text), std::move(language), std::move(gender), rate};
    try {
        std::thread([job = std::move(job)] {
            // Nothing may escape a detached thread: an exception there ends the app.
            try {
                run_speech_job(job);
            } catch (...) {
            }
        }).detach();
    } catch (const std::exception&) {
        // No thread could be started: the text is not spoken. The command never fails.
    }
    return CommandOutcome::nothing();
}

CommandOutcome stop_speak() {
    (void)run_to_success({"spd-say", {"-c"}});
    (void)run_to_success({"pkill", {"espeak"}});
    return CommandOutcome::nothing();
}

CommandOutcome check_tts_availability() {
    // Both are always asked, in this order.
    const bool spd_say_found = run_to_success({"which", {"spd-say"}});
    const bool espeak_found = run_to_success({"which", {"espeak"}});
    return CommandOutcome::boolean(spd_say_found || espeak_found);
}

}  // namespace lumaro
