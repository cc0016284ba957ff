#include "dictation/commands.h"

#include "dictation/dictation.h"
#include "dictation/dictation_settings.h"
#include "dictation/dictation_shortcut.h"

namespace lumaro {

CommandResult<void> handle(AppServices& app, SetDictationSettingsRequest request) {
    if (app.dictation_settings == nullptr) return base::Error{"Dictation is not available here."};
    DictationSettings settings = app.dictation_settings->get();
    settings.model_name = std::move(request.model_name);
    settings.language = std::move(request.language);
    settings.task = std::move(request.task);
    settings.device_index = std::move(request.device_index);
    settings.press_enter = request.press_enter;
    settings.type_at_stop = request.type_at_stop;
    settings.paste = request.paste;
    settings.faster_less_exact = request.faster_less_exact;
    settings.loop_guard = request.loop_guard;
    app.dictation_settings->set(std::move(settings));
    return {};
}

CommandResult<void> handle(AppServices& app, SetDictationShortcutRequest request) {
    if (app.dictation_settings == nullptr || app.dictation_shortcut == nullptr)
        return base::Error{"Dictation is not available here."};
    if (auto grabbed = app.dictation_shortcut->set(request.shortcut, request.mode); !grabbed) return grabbed.error();
    DictationSettings settings = app.dictation_settings->get();
    settings.shortcut = std::move(request.shortcut);
    settings.shortcut_mode = std::move(request.mode);
    app.dictation_settings->set(std::move(settings));
    return {};
}

CommandResult<DictationStatus> handle(AppServices& app, DictationStatusRequest) {
    if (app.dictation == nullptr || app.dictation_settings == nullptr)
        return base::Error{"Dictation is not available here."};
    const DictationSettings settings = app.dictation_settings->get();
    return DictationStatus{.state = std::string(state_name(app.dictation->state())),
                           .backend = std::string(app.dictation->backend()),
                           .shortcut = settings.shortcut,
                           .shortcut_mode = settings.shortcut_mode};
}

}  // namespace lumaro
