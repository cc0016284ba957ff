#include "models/commands.h"

#include <nlohmann/json.hpp>

#include "models/model_manager.h"
#include "lumaro/base/json_text.h"

namespace lumaro {
namespace {

CommandOutcome without_manager() { return CommandOutcome::failure("The models manager is not available"); }

CommandOutcome outcome_of(const base::Result<void>& result) {
    return result ? CommandOutcome::nothing() : CommandOutcome::failure(result.error().message);
}

}  // namespace

CommandOutcome handle(AppServices& app, ListModelsRequest) {
    if (app.models == nullptr) return without_manager();
    return CommandOutcome::text(app.models->list_json());
}

CommandOutcome handle(AppServices& app, DownloadModelRequest request) {
    if (app.models == nullptr) return without_manager();
    return outcome_of(app.models->start_download(request.model_name));
}

CommandOutcome handle(AppServices& app, CancelDownloadRequest request) {
    if (app.models == nullptr) return without_manager();
    return outcome_of(app.models->cancel_download(request.model_name));
}

CommandOutcome handle(AppServices& app, DeleteModelRequest request) {
    if (app.models == nullptr) return without_manager();
    auto freed = app.models->delete_model(request.model_name);
    if (!freed) return CommandOutcome::failure(freed.error().message);
    return CommandOutcome::text(nlohmann::json{{"freedBytes", *freed}}.dump());
}

CommandOutcome handle(AppServices& app, ImportModelRequest request) {
    if (app.models == nullptr) return without_manager();
    auto placed = app.models->import_model(request.source_path);
    if (!placed) return CommandOutcome::failure(placed.error().message);
    return CommandOutcome::text(base::json_text(nlohmann::json{{"fileName", *placed}}));
}

}  // namespace lumaro
