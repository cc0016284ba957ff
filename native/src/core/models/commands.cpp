#include "models/commands.h"

#include "models/model_manager.h"

namespace lumaro {
namespace {

base::Error without_manager() { return base::Error{"The models manager is not available"}; }

}  // namespace

CommandResult<ModelList> handle(AppServices& app, ListModelsRequest) {
    if (app.models == nullptr) return without_manager();
    return app.models->list();
}

CommandResult<void> handle(AppServices& app, DownloadModelRequest request) {
    if (app.models == nullptr) return without_manager();
    return app.models->start_download(request.model_name);
}

CommandResult<void> handle(AppServices& app, CancelDownloadRequest request) {
    if (app.models == nullptr) return without_manager();
    return app.models->cancel_download(request.model_name);
}

CommandResult<DeletedModel> handle(AppServices& app, DeleteModelRequest request) {
    if (app.models == nullptr) return without_manager();
    auto freed = app.models->delete_model(request.model_name);
    if (!freed) return freed.error();
    return DeletedModel{.freed_bytes = *freed};
}

CommandResult<ImportedModel> handle(AppServices& app, ImportModelRequest request) {
    if (app.models == nullptr) return without_manager();
    auto placed = app.models->import_model(request.source_path);
    if (!placed) return placed.error();
    return ImportedModel{.file_name = std::move(placed).value()};
}

}  // namespace lumaro
