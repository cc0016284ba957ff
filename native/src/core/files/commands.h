// The commands that go through the desktop's file dialogs.
#pragma once

#include <string>
#include <string_view>

#include "app_services.h"
#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

// Asks where to save through the save dialog (which confirms replacing a
// file) and writes the text there whole or not at all. Succeeds with the
// saved path, or with "" when the user cancelled.
CommandOutcome handle(AppServices& app, SaveTextFileRequest request);

// The page's suggestion reduced to a bare file name the dialog can show:
// folders and control characters dropped, "untitled.txt" when nothing is left.
std::string save_dialog_name(std::string_view suggested);

}  // namespace lumaro
