// The file dialogs of the desktop (GtkFileChooserNative: the portal's when
// there is one, GTK's own otherwise), for commands running on a lane thread.
// Each dialog is shown on the main loop while the calling thread waits for
// the user's answer.
#pragma once

#include <gtk/gtk.h>

#include "files/file_dialogs.h"
#include "glib_ptr.h"

namespace lumaro {

class GtkFileDialogs final : public FileDialogs {
public:
    // Made on the main thread, whose loop shows the dialogs.
    GtkFileDialogs();
    GtkFileDialogs(const GtkFileDialogs&) = delete;
    GtkFileDialogs& operator=(const GtkFileDialogs&) = delete;

    // The window the dialogs belong to; on the main thread, before any dialog.
    void set_parent(GtkWindow* parent) { parent_ = parent; }

    std::optional<std::string> choose_save_path(const SaveDialogOptions& options) override;
    std::vector<std::string> choose_open_paths(const OpenDialogOptions& options) override;

private:
    struct Request;
    static gboolean show_cb(gpointer request);
    static void response_cb(GtkNativeDialog* dialog, gint response, gpointer request);
    std::vector<std::string> ask(Request& request);

    GMainContextPtr main_context_;
    GtkWindow* parent_ = nullptr;  // owned by GTK; read on the main thread only
};

}  // namespace lumaro
