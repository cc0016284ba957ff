// The desktop's clipboard for the clipboard typist: GTK's, used on the main
// loop whatever thread asks.
#pragma once

#include <gio/gio.h>

#include "dictation/clipboard_typist.h"

namespace lumaro {

class DesktopClipboard final : public Clipboard {
public:
    base::Result<void> set_text(std::string text) override;
};

}  // namespace lumaro
