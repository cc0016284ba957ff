#include "gtk_file_dialogs.h"

#include <condition_variable>
#include <mutex>

namespace lumaro {

struct GtkFileDialogs::Request {
    GtkFileDialogs* owner;
    GtkFileChooserAction action;
    std::string title;
    std::string folder;
    std::string suggested_name;
    const std::vector<FileFilter>* filters = nullptr;
    bool multiple = false;

    GObjectPtr<GtkFileChooserNative> dialog;  // main thread only; GTK keeps no reference of its own
    std::mutex mutex;
    std::condition_variable answered_signal;
    bool answered = false;
    std::vector<std::string> paths;
};

namespace {

GtkFileFilter* make_filter(const FileFilter& filter) {
    GtkFileFilter* made = gtk_file_filter_new();
    gtk_file_filter_set_name(made, filter.name.c_str());
    for (const std::string& type : filter.mime_types) gtk_file_filter_add_mime_type(made, type.c_str());
    for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(made, pattern.c_str());
    return made;
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item != nullptr; item = item->next) {
        GCharPtr name(static_cast<char*>(item->data));
        // A remote location without a local path has no name; the daemon could not read it.
        if (name) paths.emplace_back(name.get());
    }
    g_slist_free(names);
    return paths;
}

gboolean release_dialog_cb(gpointer dialog) {
    GObjectPtr<GtkFileChooserNative> released(static_cast<GtkFileChooserNative*>(dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkFileDialogs::GtkFileDialogs() : main_context_(g_main_context_ref_thread_default()) {}

std::optional<std::string> GtkFileDialogs::choose_save_path(const SaveDialogOptions& options) {
    Request request{this, GTK_FILE_CHOOSER_ACTION_SAVE, options.title, options.folder, options.suggested_name};
    std::vector<std::string> paths = ask(request);
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

std::vector<std::string> GtkFileDialogs::choose_open_paths(const OpenDialogOptions& options) {
    Request request{
        this, GTK_FILE_CHOOSER_ACTION_OPEN, options.title, options.folder, {}, &options.filters, options.multiple};
    return ask(request);
}

std::vector<std::string> GtkFileDialogs::ask(Request& request) {
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), show_cb, &request, nullptr);
    g_source_attach(source.get(), main_context_.get());
    std::unique_lock lock(request.mutex);
    request.answered_signal.wait(lock, [&] { return request.answered; });
    return std::move(request.paths);
}

gboolean GtkFileDialogs::show_cb(gpointer data) {
    auto* request = static_cast<Request*>(data);
    const bool saving = request->action == GTK_FILE_CHOOSER_ACTION_SAVE;
    request->dialog = adopt_gobject(gtk_file_chooser_native_new(
        request->title.c_str(), request->owner->parent_, request->action, saving ? "_Save" : "_Open", "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->dialog.get()), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!request->folder.empty()) gtk_file_chooser_set_current_folder(chooser, request->folder.c_str());
    if (saving) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request->suggested_name.c_str());
    } else {
        gtk_file_chooser_set_select_multiple(chooser, request->multiple ? TRUE : FALSE);
        if (request->filters != nullptr) {
            // The chooser takes the floating reference of each filter.
            for (const FileFilter& filter : *request->filters)
                gtk_file_chooser_add_filter(chooser, make_filter(filter));
        }
    }
    g_signal_connect(request->dialog.get(), "response", G_CALLBACK(response_cb), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->dialog.get()));
    return G_SOURCE_REMOVE;
}

void GtkFileDialogs::response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<Request*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    g_signal_handlers_disconnect_by_data(dialog, request);
    // Released after the signal has returned, not from inside its handler;
    // the request itself belongs to the waiting thread once it is answered.
    g_idle_add(release_dialog_cb, request->dialog.release());
    std::lock_guard lock(request->mutex);
    request->paths = std::move(paths);
    request->answered = true;
    request->answered_signal.notify_one();
}

}  // namespace lumaro
