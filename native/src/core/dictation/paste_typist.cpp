/*
 * Gathers the pieces of a dictation and pastes them at the end in a fixed order: save the
 * clipboard, offer the text, press paste, wait for the read, restore.
 */
#include "dictation/paste_typist.h"

#include "dictation/typable_text.h"

namespace lumaro {

base::Result<void> PasteTypist::begin() {
    text_.clear();
    return keys_.begin();
}

base::Result<void> PasteTypist::type(std::string_view text) {
    text_ += utf8_of(typable_code_points(text));
    return {};
}

base::Result<void> PasteTypist::end(bool press_enter) {
    base::Result<void> pasted = text_.empty() ? base::Result<void>{} : paste();
    text_.clear();
    // Reached after a failed paste too, so the key backend is ended either way; Enter is then held
    // back, and the paste's error is the one returned.
    base::Result<void> ended = keys_.end(press_enter && pasted.ok());
    return pasted ? ended : pasted;
}

base::Result<void> PasteTypist::paste() {
    base::Result<ClipboardContents> saved = clipboard_.contents();
    if (!saved) return saved.error();
    if (auto offered = clipboard_.offer_text(text_); !offered) return offered;
    if (auto pressed = keys_.press_paste(); !pressed) {
        (void)clipboard_.restore(std::move(saved).value());
        return pressed;
    }
    // Restoring before the read could paste the old contents instead.
    if (!clipboard_.wait_until_read(read_limit_))
        return base::Error{std::string("The window did not take the paste. ") + kOnClipboardNotice + "."};
    return clipboard_.restore(std::move(saved).value());
}

}  // namespace lumaro
