#include "speech/commands.h"

namespace lumaro {

CommandOutcome speak_text(std::string, std::string, std::string, double) {
    return CommandOutcome::failure("speak_text is not implemented yet");
}

CommandOutcome stop_speak() { return CommandOutcome::failure("stop_speak is not implemented yet"); }

CommandOutcome check_tts_availability() {
    return CommandOutcome::failure("check_tts_availability is not implemented yet");
}

}  // namespace lumaro
