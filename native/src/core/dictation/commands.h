// The page's side of dictation: its settings, the shortcut, and the state for
// its settings rows.
#pragma once

#include "app_services.h"
#include "commands.h"

namespace lumaro {

CommandResult<void> handle(AppServices& app, SetDictationSettingsRequest request);
CommandResult<DictationStatus> handle(AppServices& app, DictationStatusRequest request);
// Grabs the new shortcut and keeps it in the settings; fails, saying why, when
// it cannot be grabbed (then none is held, and the kept one is unchanged).
CommandResult<void> handle(AppServices& app, SetDictationShortcutRequest request);

}  // namespace lumaro
