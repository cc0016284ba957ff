#pragma once
// Words the recogniser keeps misspelling, put right after it: each replacement turns a phrase of
// whole words into the text the user typed.
//
//   std::vector<Replacement> table{{"lumaro rorev", "Lumaro Rorev"}};
//   apply_replacements(transcript, table);   // text, segments and words, timings kept
//
// A phrase matches whole words whatever their case ("LUMARO Rorev," matches, "lumarov" does not);
// punctuation around the phrase stays where it was, while punctuation between two of its words
// breaks the match. The longest phrase that matches at a word wins; the table's order settles ties.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/result.h"
#include "lumaro/whisper.h"

namespace lumaro::whisper {

struct Replacement {
    std::string from;  // one or more words
    std::string to;    // written as it stands
};

// A table read from JSON: [["from", "to"], ...] or [{"from": "...", "to": "..."}, ...]. Fails,
// naming the entry, on anything else, on a `from` without a word, and on an empty `to`.
base::Result<std::vector<Replacement>> parse_replacements(std::string_view json_text);
// The same checks on a table built in code.
base::Result<std::vector<Replacement>> checked_replacements(std::vector<Replacement> table);

// The text with every match replaced; spacing is kept as it was.
std::string replace_words(std::string_view text, std::span<const Replacement> table);

// The transcript's text, segments and words. A phrase over several words leaves one word with the
// replacement, from the first word's start to the last one's end; when the phrase runs on into the
// next segment(s), its words move into the segment where it began, whose end moves with them, and
// a segment left with no words is removed (ids are renumbered). Segments without words are matched
// by the words of their text, timed as the segment. Tokens are left as decoded.
void apply_replacements(Transcript& transcript, std::span<const Replacement> table);

// Live text, where `committed` only ever grows: the committed words whose replacement can no
// longer change (a longer phrase might still be completed by words to come) stay committed, the
// others move to the tail; both come back replaced.
struct LiveWords {
    std::string committed;
    std::string tail;
};
LiveWords replace_live(std::string_view committed, std::string_view tail, std::span<const Replacement> table);

}  // namespace lumaro::whisper
