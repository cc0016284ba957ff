// The models manager's commands.
#pragma once

#include "app_services.h"
#include "commands.h"

namespace lumaro {

CommandResult<ModelList> handle(AppServices& app, ListModelsRequest request);
// Returns at once; "download" events follow.
CommandResult<void> handle(AppServices& app, DownloadModelRequest request);
CommandResult<void> handle(AppServices& app, CancelDownloadRequest request);
CommandResult<DeletedModel> handle(AppServices& app, DeleteModelRequest request);
CommandResult<ImportedModel> handle(AppServices& app, ImportModelRequest request);

}  // namespace lumaro
