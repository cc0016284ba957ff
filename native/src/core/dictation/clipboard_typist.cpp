#include "dictation/clipboard_typist.h"

#include "dictation/typable_text.h"

namespace lumaro {

base::Result<void> ClipboardTypist::begin() {
    text_.clear();
    return {};
}

base::Result<void> ClipboardTypist::type(std::string_view text) {
    text_ += utf8_of(typable_code_points(text));
    return {};
}

base::Result<void> ClipboardTypist::end(bool /*press_enter*/) {
    if (text_.empty()) return {};
    if (auto set = clipboard_.set_text(std::move(text_)); !set) return set;
    text_.clear();
    notifier_.notify("Lumaro Rorev", kOnClipboardNotice);
    return {};
}

}  // namespace lumaro
