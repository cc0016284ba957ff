#include "dictation/commands.h"

#include <nlohmann/json.hpp>

#include "dictation/dictation.h"
#include "dictation/dictation_settings.h"
#include "dictation/dictation_shortcut.h"

namespace lumaro {

CommandOutcome handle(AppServices& app, SetDictationSettingsRequest request) {
    if (app.dictation_settings == nullptr) return CommandOutcome::failure("Dictation is not available here.");
    DictationSettings settings = app.dictation_settings->get();
    settings.model_name = std::move(request.model_name);
    settings.language = std::move(request.language);
    settings.task = std::move(request.task);
    settings.device_index = std::move(request.device_index);
    settings.press_enter = request.press_enter;
    app.dictation_settings->set(std::move(settings));
    return CommandOutcome::nothing();
}

CommandOutcome handle(AppServices& app, SetDictationShortcutRequest request) {
    if (app.dictation_settings == nullptr || app.dictation_shortcut == nullptr)
        return CommandOutcome::failure("Dictation is not available here.");
    if (auto grabbed = app.dictation_shortcut->set(request.shortcut, request.mode); !grabbed)
        return CommandOutcome::failure(grabbed.error().message);
    DictationSettings settings = app.dictation_settings->get();
    settings.shortcut = std::move(request.shortcut);
    settings.shortcut_mode = std::move(request.mode);
    app.dictation_settings->set(std::move(settings));
    return CommandOutcome::nothing();
}

CommandOutcome handle(AppServices& app, DictationStatusRequest) {
    if (app.dictation == nullptr || app.dictation_settings == nullptr)
        return CommandOutcome::failure("Dictation is not available here.");
    nlohmann::json status = nlohmann::json::parse(app.dictation->status_json());
    const DictationSettings settings = app.dictation_settings->get();
    status["shortcut"] = settings.shortcut;
    status["shortcutMode"] = settings.shortcut_mode;
    return CommandOutcome::text(status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace lumaro
