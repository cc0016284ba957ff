// What of one dictation has been typed, and what comes next: committed words
// as they grow, then at the end whatever the final text adds to them.
//
//   DictationProgress progress(" ");          // a dictation after another into the same field
//   progress.next("Hello world")     -> " Hello world"
//   progress.next("Hello world and") -> " and"
//   progress.rest(" Hello world and you.") -> " you."
//   progress.text()                  -> "Hello world and you."
//
// Text once typed cannot be taken back: when the final text no longer starts
// with what was typed (the decoder changed its mind about a committed word),
// only its words past the typed ones are added.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

class DictationProgress {
public:
    // `separator` goes before the first piece: " " when the dictation follows
    // another into the same field, else empty.
    explicit DictationProgress(std::string separator = "") : separator_(std::move(separator)) {}

    // The part of `committed` not yet typed; empty when nothing is new.
    std::string next(std::string_view committed);
    // The part of the final text not yet typed.
    std::string rest(std::string_view final_text);
    // The dictation so far, as typed, without the separator.
    const std::string& text() const { return text_; }

private:
    std::string piece(std::string addition);

    std::string separator_;
    std::string text_;
};

}  // namespace lumaro
