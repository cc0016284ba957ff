// Reading text aloud through spd-say, with espeak as the fallback.
#pragma once

#include <string>

#include "command_outcome.h"

namespace lumaro {

CommandOutcome speak_text(std::string text, std::string language, std::string gender, double rate);
CommandOutcome stop_speak();
CommandOutcome check_tts_availability();

}  // namespace lumaro
