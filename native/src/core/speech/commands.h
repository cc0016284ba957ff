// Reading text aloud through spd-say, with espeak as the fallback.
#pragma once

#include "app_services.h"
#include "commands.h"

namespace lumaro {

CommandResult<void> handle(AppServices& app, SpeakRequest request);
CommandResult<void> handle(AppServices& app, StopSpeakRequest request);
CommandResult<bool> handle(AppServices& app, CheckTtsRequest request);

}  // namespace lumaro
