#include "files/commands.h"

#include <filesystem>
#include <optional>

#include "files/atomic_write.h"
#include "lumaro/base/utf8.h"
#include "media/media_library.h"

namespace lumaro {

namespace {

constexpr std::string_view kSavePurpose = "save";
constexpr std::string_view kAudioPurpose = "audio";
constexpr std::string_view kModelPurpose = "model";

base::Error no_dialogs() { return base::Error{"No file dialog can be shown here"}; }

std::string remembered(const AppServices& app, std::string_view purpose) {
    return app.folders != nullptr ? app.folders->folder(purpose) : std::string();
}

void remember(AppServices& app, std::string_view purpose, const std::string& chosen) {
    if (app.folders != nullptr) app.folders->remember_file(purpose, chosen);
}

// What ffmpeg reads that users keep sound in, for desktops whose type
// database does not call the file audio or video. GTK 3 matches patterns
// case-sensitively, so each comes in both cases.
constexpr std::string_view kMediaExtensions[] = {
    "3gp", "aac", "aif", "aiff", "amr", "ape", "au",  "avi", "caf",  "flac", "m4a", "m4b",  "m4v",  "mka", "mkv", "mov",
    "mp2", "mp3", "mp4", "mpeg", "mpg", "oga", "ogg", "ogv", "opus", "ts",   "wav", "weba", "webm", "wma", "wmv"};

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return result;
}

// The page could only hand back a mangled name, which names no file.
std::optional<base::Error> refuse_non_utf8(const std::string& path) {
    if (base::utf8_lossy(path) == path) return std::nullopt;
    return base::Error{"Cannot open \"" + base::utf8_lossy(path) +
                       "\": its name is not valid UTF-8; rename it and try again"};
}

}  // namespace

std::vector<FileFilter> audio_file_filters() {
    FileFilter media{"Audio and video", {"audio/*", "video/*"}, {}};
    for (std::string_view extension : kMediaExtensions) {
        media.patterns.push_back("*." + std::string(extension));
        media.patterns.push_back("*." + upper(extension));
    }
    return {std::move(media), FileFilter{"All files", {}, {"*"}}};
}

CommandResult<PathList> handle(AppServices& app, ChooseAudioFilesRequest) {
    if (app.dialogs == nullptr) return no_dialogs();
    OpenDialogOptions options;
    options.title = "Open Audio";
    options.folder = remembered(app, kAudioPurpose);
    options.filters = audio_file_filters();
    options.multiple = true;

    std::vector<std::string> paths = app.dialogs->choose_open_paths(options);
    for (const std::string& path : paths) {
        if (std::optional<base::Error> refused = refuse_non_utf8(path)) return *refused;
    }
    if (!paths.empty()) remember(app, kAudioPurpose, paths.front());
    if (app.media != nullptr) app.media->allow(paths);
    return paths;
}

CommandResult<std::string> handle(AppServices& app, ChooseModelFileRequest) {
    if (app.dialogs == nullptr) return no_dialogs();
    OpenDialogOptions options;
    options.title = "Add Model from File";
    options.folder = remembered(app, kModelPurpose);
    options.filters = {FileFilter{"Whisper checkpoints", {}, {"*.pt", "*.PT"}}, FileFilter{"All files", {}, {"*"}}};

    const std::vector<std::string> paths = app.dialogs->choose_open_paths(options);
    if (paths.empty()) return std::string();
    if (std::optional<base::Error> refused = refuse_non_utf8(paths.front())) return *refused;
    remember(app, kModelPurpose, paths.front());
    return paths.front();
}

CommandResult<PathList> handle(AppServices& app, TakeOpenedFilesRequest) {
    if (app.opened == nullptr) return PathList{};
    return app.opened->take();
}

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

CommandResult<std::string> handle(AppServices& app, SaveTextFileRequest request) {
    if (app.dialogs == nullptr) return no_dialogs();
    SaveDialogOptions options;
    options.title = "Save";
    options.suggested_name = save_dialog_name(request.suggested_name);
    // Exports usually go beside the audio they came from.
    options.folder = remembered(app, kSavePurpose);
    if (options.folder.empty()) options.folder = remembered(app, kAudioPurpose);

    std::optional<std::string> path = app.dialogs->choose_save_path(options);
    if (!path) return std::string();
    if (auto saved = write_file_atomically(*path, request.text); !saved) return saved.error();
    remember(app, kSavePurpose, *path);
    return std::move(*path);
}

}  // namespace lumaro
