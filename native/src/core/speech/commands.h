// Reading text aloud through spd-say, with espeak as the fallback.
#pragma once

#include "app_services.h"
#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

CommandOutcome handle(AppServices& app, SpeakRequest request);
CommandOutcome handle(AppServices& app, StopSpeakRequest request);
CommandOutcome handle(AppServices& app, CheckTtsRequest request);

}  // namespace lumaro
