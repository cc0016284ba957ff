// The models manager's commands.
#pragma once

#include "app_services.h"
#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

// {folder, freeBytes, models: [...]} as ModelManager::list_json gives it.
CommandOutcome handle(AppServices& app, ListModelsRequest request);
// Returns at once; "download" events follow.
CommandOutcome handle(AppServices& app, DownloadModelRequest request);
CommandOutcome handle(AppServices& app, CancelDownloadRequest request);
// {"freedBytes": n}
CommandOutcome handle(AppServices& app, DeleteModelRequest request);
// {"fileName": "base.pt"}
CommandOutcome handle(AppServices& app, ImportModelRequest request);

}  // namespace lumaro
