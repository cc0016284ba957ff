#include "desktop_clipboard.h"

#include <gtk/gtk.h>

#include "main_loop.h"

namespace lumaro {

base::Result<void> DesktopClipboard::set_text(std::string text) {
    on_main_loop([text = std::move(text)] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                               static_cast<gint>(text.size()));
    });
    return {};
}

}  // namespace lumaro
