// The last resort when no key can be typed: the whole dictation is put on the
// clipboard at its end, and a notification says so.
#pragma once

#include <string>

#include "dictation/typist.h"

namespace lumaro {

// The desktop's side of it; the shell's are GTK's clipboard and GNotification.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual base::Result<void> set_text(std::string text) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify(std::string title, std::string body) = 0;
};

inline constexpr const char* kOnClipboardNotice = "Dictated text is on the clipboard: press Ctrl+V to paste";

class ClipboardTypist final : public Typist {
public:
    ClipboardTypist(Clipboard& clipboard, Notifier& notifier) : clipboard_(clipboard), notifier_(notifier) {}

    std::string_view name() const override { return "clipboard"; }
    base::Result<void> begin() override;
    base::Result<void> type(std::string_view text) override;
    // Enter cannot be pressed from here, so `press_enter` is not honoured.
    base::Result<void> end(bool press_enter) override;

private:
    Clipboard& clipboard_;
    Notifier& notifier_;
    std::string text_;
};

}  // namespace lumaro
