// Typing a dictation into whichever window has the keyboard focus.
//
//   std::unique_ptr<Typist> typist = choose_typist(...);   // typist_choice.h
//   typist->begin();
//   typist->type("Grüße ");          // as the words are committed
//   typist->type("नमस्ते 🙂");
//   typist->end(/*press_enter=*/false);
//
// One dictation is begin(), any number of type() calls, then end(). Calls come
// from one thread at a time. Text is UTF-8; control characters in it are never
// sent (see typable_text.h), so a line feed in a transcript cannot press Enter:
// only end(true) does.
#pragma once

#include <cstdint>
#include <string_view>

#include "lumaro/base/result.h"

namespace lumaro {

inline constexpr const char* kOwnWindowRefusal =
    "The keyboard focus is on Lumaro Rorev's own window, which dictation never types into.";

class Typist {
public:
    virtual ~Typist() = default;
    // Named in the settings and by `--dictate status`, e.g. "x11-xtest".
    virtual std::string_view name() const = 0;
    // Fails, saying why, when nothing can be typed now (no window has the
    // focus, the focus is the app's own window, the display has gone).
    virtual base::Result<void> begin() = 0;
    virtual base::Result<void> type(std::string_view text) = 0;
    // Finishes the dictation, with Enter last when asked; puts back whatever
    // the typing borrowed.
    virtual base::Result<void> end(bool press_enter) = 0;
    // Presses the paste key (Ctrl+V) in the focused window, for paste mode.
    virtual base::Result<void> press_paste() { return base::Error{"This typing backend cannot press the paste key."}; }
    // Where the last begin() found the focus, so that two dictations into the
    // same window can be told apart from two into different ones; 0 unknown.
    virtual uint64_t target() const { return 0; }
};

}  // namespace lumaro
