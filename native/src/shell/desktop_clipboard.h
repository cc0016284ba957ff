// The desktop's clipboard for dictation: GTK's, used on the main loop whatever
// thread asks (never the main loop's own thread for the waiting calls).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gio/gio.h>

#include "dictation/clipboard_typist.h"

namespace lumaro {

class DesktopClipboard final : public Clipboard {
public:
    base::Result<void> set_text(std::string text) override;
    base::Result<ClipboardContents> contents() override;
    base::Result<void> restore(ClipboardContents contents) override;
    base::Result<void> offer_text(std::string text) override;
    bool wait_until_read(std::chrono::milliseconds limit) override;

    // What the clipboard hands out while it holds something of ours; shared
    // with GTK, which lets go of it when another owner takes the clipboard.
    struct Offer {
        ClipboardContents contents;
        std::mutex mutex;
        std::condition_variable read_once;
        bool read = false;
    };

private:
    std::shared_ptr<Offer> offer_;  // the latest offer_text()'s
};

}  // namespace lumaro
