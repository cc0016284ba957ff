// The desktop's file dialogs, as the commands see them: no GTK here, so the
// logic around a dialog (names, folders, writing) is tested with a fake.
//
// A dialog waits for the user, so both calls block the calling thread (a
// command's lane, never the window's main loop) until the user answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumaro {

// One entry of a dialog's file-type list: a file matches if its content type
// is one of `mime_types` or its name matches one of `patterns`.
struct FileFilter {
    std::string name;
    std::vector<std::string> mime_types;
    std::vector<std::string> patterns;  // glob patterns such as "*.mp3"
};

struct SaveDialogOptions {
    std::string title;
    std::string suggested_name;  // a bare file name
    std::string folder;          // where the dialog opens; empty for the desktop's choice
};

struct OpenDialogOptions {
    std::string title;
    std::string folder;               // where the dialog opens; empty for the desktop's choice
    std::vector<FileFilter> filters;  // the first is selected
    bool multiple = false;
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The path the user chose to save to, having confirmed replacing an
    // existing file; nullopt when the user cancelled.
    virtual std::optional<std::string> choose_save_path(const SaveDialogOptions& options) = 0;
    // The paths the user chose, in the dialog's order; empty when cancelled.
    virtual std::vector<std::string> choose_open_paths(const OpenDialogOptions& options) = 0;
};

}  // namespace lumaro
