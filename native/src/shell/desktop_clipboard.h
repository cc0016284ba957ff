// The clipboard and the notifications of the desktop, for the clipboard
// typist: GTK's clipboard and GNotification, used on the main loop whatever
// thread asks.
#pragma once

#include <gio/gio.h>

#include "dictation/clipboard_typist.h"

namespace lumaro {

class DesktopClipboard final : public Clipboard, public Notifier {
public:
    base::Result<void> set_text(std::string text) override;
    void notify(std::string title, std::string body) override;
    // Notifications need the registered application; before it they are not shown.
    void set_application(GApplication* application) { application_ = application; }

private:
    GApplication* application_ = nullptr;
};

}  // namespace lumaro
