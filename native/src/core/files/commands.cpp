#include "files/commands.h"

#include <filesystem>

#include "files/atomic_write.h"

namespace lumaro {

namespace {

constexpr std::string_view kSavePurpose = "save";
constexpr std::string_view kAudioPurpose = "audio";

CommandOutcome no_dialogs() { return CommandOutcome::failure("No file dialog can be shown here"); }

std::string remembered(const AppServices& app, std::string_view purpose) {
    return app.folders != nullptr ? app.folders->folder(purpose) : std::string();
}

void remember(AppServices& app, std::string_view purpose, const std::string& chosen) {
    if (app.folders != nullptr) app.folders->remember_file(purpose, chosen);
}

}  // namespace

std::string save_dialog_name(std::string_view suggested) {
    const size_t slash = suggested.find_last_of('/');
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    }
    if (name.empty() || name == "." || name == "..") return "untitled.txt";
    return name;
}

CommandOutcome handle(AppServices& app, SaveTextFileRequest request) {
    if (app.dialogs == nullptr) return no_dialogs();
    SaveDialogOptions options;
    options.title = "Save";
    options.suggested_name = save_dialog_name(request.suggested_name);
    // Exports usually go beside the audio they came from.
    options.folder = remembered(app, kSavePurpose);
    if (options.folder.empty()) options.folder = remembered(app, kAudioPurpose);

    std::optional<std::string> path = app.dialogs->choose_save_path(options);
    if (!path) return CommandOutcome::text("");
    if (auto saved = write_file_atomically(*path, request.text); !saved) {
        return CommandOutcome::failure(saved.error().message);
    }
    remember(app, kSavePurpose, *path);
    return CommandOutcome::text(*path);
}

}  // namespace lumaro
