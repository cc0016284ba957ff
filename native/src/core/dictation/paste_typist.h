// Paste mode: the dictation goes in through the clipboard and the paste key
// instead of key by key, which suits apps that drop or reorder typed keys and
// long texts. The user's clipboard is put back afterwards, every form of it.
//
// Everything is pasted at end(): one paste, so the clipboard is borrowed once.
// The clipboard is put back only once the target has read the dictation; one
// that never reads it leaves the dictation on the clipboard, and says so.
#pragma once

#include <chrono>
#include <string>

#include "dictation/clipboard_typist.h"
#include "dictation/typist.h"

namespace lumaro {

class PasteTypist final : public Typist {
public:
    // `keys` presses the paste key; it is the backend, so the name is its own.
    PasteTypist(Typist& keys, Clipboard& clipboard, std::chrono::milliseconds read_limit = std::chrono::seconds(3))
        : keys_(keys), clipboard_(clipboard), read_limit_(read_limit) {}

    std::string_view name() const override { return keys_.name(); }
    base::Result<void> begin() override;
    base::Result<void> type(std::string_view text) override;
    base::Result<void> end(bool press_enter) override;
    uint64_t target() const override { return keys_.target(); }

private:
    base::Result<void> paste();

    Typist& keys_;
    Clipboard& clipboard_;
    std::chrono::milliseconds read_limit_;
    std::string text_;
};

}  // namespace lumaro
