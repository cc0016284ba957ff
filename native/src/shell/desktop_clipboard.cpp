#include "desktop_clipboard.h"

#include <gtk/gtk.h>

#include "glib_ptr.h"

namespace lumaro {
namespace {

template <typename Job>
void on_main_loop(Job job) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace

base::Result<void> DesktopClipboard::set_text(std::string text) {
    on_main_loop([text = std::move(text)] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                               static_cast<gint>(text.size()));
    });
    return {};
}

void DesktopClipboard::notify(std::string title, std::string body) {
    on_main_loop([this, title = std::move(title), body = std::move(body)] {
        if (application_ == nullptr) return;
        auto notification = adopt_gobject(g_notification_new(title.c_str()));
        g_notification_set_body(notification.get(), body.c_str());
        g_application_send_notification(application_, "dictation", notification.get());
    });
}

}  // namespace lumaro
