// The last resort when no key can be typed: the whole dictation is put on the
// clipboard at its end, and a notification says so.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "dictation/typist.h"

namespace lumaro {

// Everything the clipboard held, each form of it (text, an image, a file
// list...), so that a paste can put it back as it was.
struct ClipboardContents {
    struct Form {
        std::string target;  // "UTF8_STRING", "image/png", ...
        std::string type;    // the form's type, as its owner gave it
        int format = 8;      // bits per unit of `bytes`
        std::string bytes;
    };
    std::vector<Form> forms;  // none: the clipboard was empty
};

// The desktop's side of it; the shell's is GTK's clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual base::Result<void> set_text(std::string text) = 0;
    // For paste mode, which puts the user's clipboard back afterwards.
    virtual base::Result<ClipboardContents> contents() { return base::Error{"The clipboard cannot be read here."}; }
    virtual base::Result<void> restore(ClipboardContents /*contents*/) {
        return base::Error{"The clipboard cannot be put back here."};
    }
    // Puts `text` on the clipboard; wait_until_read() then tells whether an
    // app took it (as a paste does) within `limit`.
    virtual base::Result<void> offer_text(std::string text) { return set_text(std::move(text)); }
    virtual bool wait_until_read(std::chrono::milliseconds /*limit*/) { return false; }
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
