#include "lumaro/replacements.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "lumaro/base/utf8.h"

namespace lumaro::whisper {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Marks that sit against a word without being part of it: ASCII's, and those the decoder writes
// around words in the scripts it knows.
bool is_punctuation(char32_t c) {
    if (c < 0x80) return (c > 0x20 && c < 0x30) || (c > 0x39 && c < 0x41) || (c > 0x5a && c < 0x61) || (c > 0x7a);
    static constexpr std::u32string_view kMarks = U"“”‘’«»¿¡。，！？：；、…—–·‚„‹›।॥";
    return kMarks.find(c) != std::u32string_view::npos;
}

// Lower case for the alphabets with case that the decoder writes most: Latin, Greek, Cyrillic.
char32_t folded(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    // Latin Extended-A pairs its letters upper, lower, except for a stretch that starts odd.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    return c;
}

struct CodePoint {
    char32_t value;
    size_t length;  // bytes; 1 for a byte that starts no valid sequence
};

CodePoint code_point_at(std::string_view text, size_t at) {
    const size_t n = base::utf8_sequence_length(text.substr(at));
    if (n == 0) return {0xFFFD, 1};
    return {base::utf8_code_point(text.substr(at, n)), n};
}

// One word as written: spaces and marks before it, the word, marks after it.
struct Unit {
    std::string lead;   // spaces, then marks
    std::string key;    // the word in lower case; empty for a unit that is only marks or spaces
    std::string trail;  // marks, then any spaces
    bool marks_before = false, marks_after = false;
};

Unit unit_of(std::string_view text) {
    Unit u;
    size_t begin = 0;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && is_space(text[end - 1])) --end;
    // Marks at the front, then the word's own code points up to the marks at its end.
    size_t word_begin = begin;
    while (word_begin < end) {
        const CodePoint cp = code_point_at(text, word_begin);
        if (!is_punctuation(cp.value)) break;
        word_begin += cp.length;
    }
    std::vector<size_t> starts;
    for (size_t at = word_begin; at < end;) {
        starts.push_back(at);
        at += code_point_at(text, at).length;
    }
    size_t word_end = end;
    while (!starts.empty() && is_punctuation(code_point_at(text, starts.back()).value)) {
        word_end = starts.back();
        starts.pop_back();
    }
    u.lead = std::string(text.substr(0, word_begin));
    u.trail = std::string(text.substr(word_end));
    u.marks_before = word_begin > begin;
    u.marks_after = word_end < end;
    for (size_t at = word_begin; at < word_end;) {
        const CodePoint cp = code_point_at(text, at);
        base::append_utf8(u.key, folded(cp.value));
        at += cp.length;
    }
    return u;
}

// The text cut before each run of spaces that follows a word, so that the pieces joined give it back.
std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (size_t i = 1; i < text.size(); ++i)
        if (is_space(text[i]) && !is_space(text[i - 1])) {
            out.push_back(text.substr(from, i - from));
            from = i;
        }
    if (from < text.size()) out.push_back(text.substr(from));
    return out;
}

struct Phrase {
    std::vector<std::string> keys;
    const Replacement* replacement;
    // Marks written as part of the phrase ("e.g."): replaced with it rather than kept around it.
    std::string lead_marks, trail_marks;
};

std::vector<Phrase> phrases_of(std::span<const Replacement> table) {
    std::vector<Phrase> out;
    for (const Replacement& r : table) {
        Phrase p{{}, &r, {}, {}};
        for (std::string_view piece : pieces_of(r.from)) {
            Unit u = unit_of(piece);
            if (u.key.empty()) continue;
            if (p.keys.empty()) {
                const size_t marks = u.lead.find_first_not_of(" \t\n\r\v\f");
                if (marks != std::string::npos) p.lead_marks = u.lead.substr(marks);
            }
            p.trail_marks = u.trail;
            p.keys.push_back(std::move(u.key));
        }
        if (!p.keys.empty()) out.push_back(std::move(p));
    }
    // Longest first; stable, so the table's order settles phrases of one length.
    std::stable_sort(out.begin(), out.end(),
                     [](const Phrase& a, const Phrase& b) { return a.keys.size() > b.keys.size(); });
    return out;
}

size_t longest_phrase(const std::vector<Phrase>& phrases) { return phrases.empty() ? 0 : phrases.front().keys.size(); }

struct Match {
    size_t begin = 0, end = 0;  // units [begin, end)
    std::string text;           // what they become
};

std::optional<Match> match_at(const std::vector<Unit>& units, size_t at, const std::vector<Phrase>& phrases) {
    for (const Phrase& p : phrases) {
        const size_t n = p.keys.size();
        if (at + n > units.size()) continue;
        bool same = true;
        for (size_t k = 0; k < n && same; ++k) {
            const Unit& u = units[at + k];
            same = u.key == p.keys[k] && (k == 0 || !u.marks_before) && (k + 1 == n || !u.marks_after);
        }
        if (!same) continue;
        std::string_view lead = units[at].lead, trail = units[at + n - 1].trail;
        if (lead.ends_with(p.lead_marks)) lead.remove_suffix(p.lead_marks.size());
        if (trail.starts_with(p.trail_marks)) trail.remove_prefix(p.trail_marks.size());
        return Match{at, at + n, std::string(lead).append(p.replacement->to).append(trail)};
    }
    return std::nullopt;
}

// Matches left to right, never overlapping.
std::vector<Match> matches_in(const std::vector<Unit>& units, const std::vector<Phrase>& phrases) {
    std::vector<Match> out;
    for (size_t i = 0; i < units.size();) {
        if (std::optional<Match> m = match_at(units, i, phrases)) {
            i = m->end;
            out.push_back(std::move(*m));
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<Unit> units_of(const std::vector<std::string_view>& pieces) {
    std::vector<Unit> out;
    out.reserve(pieces.size());
    for (std::string_view p : pieces) out.push_back(unit_of(p));
    return out;
}

// The pieces [from, to) joined, each match inside replaced.
std::string joined(const std::vector<std::string_view>& pieces, const std::vector<Match>& matches, size_t from,
                   size_t to) {
    std::string out;
    auto m = matches.begin();
    for (size_t i = from; i < to;) {
        while (m != matches.end() && m->begin < i) ++m;
        if (m != matches.end() && m->begin == i) {
            out += m->text;
            i = m->end;
        } else {
            out += pieces[i++];
        }
    }
    return out;
}

// A word of the transcript, or a piece of the text of a segment that has none.
struct Place {
    size_t segment;
    std::optional<size_t> word;
    std::string_view text;
};

}  // namespace

base::Result<std::vector<Replacement>> checked_replacements(std::vector<Replacement> table) {
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string at = "replacement " + std::to_string(i + 1);
        if (base::utf8_lossy(table[i].from) != table[i].from || base::utf8_lossy(table[i].to) != table[i].to)
            return base::Error{at + " is not UTF-8 text"};
        if (phrases_of(std::span(&table[i], 1)).empty())
            return base::Error{at + " replaces no word (\"" + table[i].from + "\")"};
        if (base::trim_unicode_whitespace(table[i].to).empty())
            return base::Error{at + " (\"" + table[i].from + "\") has nothing to write instead"};
    }
    return table;
}

base::Result<std::vector<Replacement>> parse_replacements(std::string_view json_text) {
    const nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
    if (!j.is_array()) return base::Error{"the replacements are not a JSON list of [\"from\", \"to\"] pairs"};
    std::vector<Replacement> table;
    for (size_t i = 0; i < j.size(); ++i) {
        const nlohmann::json& e = j[i];
        const bool pair = e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string();
        const bool object = e.is_object() && e.size() == 2 && e.contains("from") && e.contains("to") &&
                            e["from"].is_string() && e["to"].is_string();
        if (!pair && !object)
            return base::Error{"replacement " + std::to_string(i + 1) +
                               " is neither [\"from\", \"to\"] nor {\"from\": ..., \"to\": ...}"};
        table.push_back(pair ? Replacement{e[0].get<std::string>(), e[1].get<std::string>()}
                             : Replacement{e["from"].get<std::string>(), e["to"].get<std::string>()});
    }
    return checked_replacements(std::move(table));
}

std::string replace_words(std::string_view text, std::span<const Replacement> table) {
    const std::vector<Phrase> phrases = phrases_of(table);
    if (phrases.empty()) return std::string(text);
    const std::vector<std::string_view> pieces = pieces_of(text);
    return joined(pieces, matches_in(units_of(pieces), phrases), 0, pieces.size());
}

LiveWords replace_live(std::string_view committed, std::string_view tail, std::span<const Replacement> table) {
    const std::vector<Phrase> phrases = phrases_of(table);
    if (phrases.empty()) return {std::string(committed), std::string(tail)};
    const std::vector<std::string_view> pieces = pieces_of(committed);
    const std::vector<Match> matches = matches_in(units_of(pieces), phrases);
    // A match that starts this far back has all its words, and so does every longer phrase that
    // could have started there; later words may yet begin a match with words still to come.
    const size_t held = longest_phrase(phrases) - 1;
    const size_t settled_before = pieces.size() > held ? pieces.size() - held : 0;
    size_t cut = settled_before;
    for (const Match& m : matches)
        if (m.begin < settled_before && m.end > cut) cut = m.end;
    std::string rest;
    for (size_t i = cut; i < pieces.size(); ++i) rest += pieces[i];
    rest += tail;
    return {joined(pieces, matches, 0, cut), replace_words(rest, table)};
}

void apply_replacements(Transcript& t, std::span<const Replacement> table) {
    const std::vector<Phrase> phrases = phrases_of(table);
    if (phrases.empty()) return;
    t.text = replace_words(t.text, table);

    std::vector<Place> places;
    for (size_t s = 0; s < t.segments.size(); ++s) {
        const Segment& seg = t.segments[s];
        if (seg.words.empty()) {
            for (std::string_view piece : pieces_of(seg.text)) places.push_back({s, std::nullopt, piece});
        } else {
            for (size_t w = 0; w < seg.words.size(); ++w) places.push_back({s, w, seg.words[w].word});
        }
    }
    std::vector<Unit> units;
    units.reserve(places.size());
    for (const Place& p : places) units.push_back(unit_of(p.text));
    const std::vector<Match> matches = matches_in(units, phrases);
    if (matches.empty()) return;

    // Each segment written anew from its places, the matches' words going to where they began.
    struct Rebuilt {
        std::string text;
        std::vector<Word> words;
        bool touched = false;
        double end = 0.0;
    };
    std::vector<Rebuilt> out(t.segments.size());
    for (size_t s = 0; s < t.segments.size(); ++s) out[s].end = t.segments[s].end;
    const auto word_of = [&](const Place& p) -> const Word& { return t.segments[p.segment].words[*p.word]; };
    auto m = matches.begin();
    for (size_t i = 0; i < places.size();) {
        const Place& first = places[i];
        Rebuilt& into = out[first.segment];
        if (m == matches.end() || m->begin != i) {
            into.text += first.text;
            if (first.word) into.words.push_back(word_of(first));
            ++i;
            continue;
        }
        const Place& last = places[m->end - 1];
        for (size_t k = m->begin; k < m->end; ++k) out[places[k].segment].touched = true;
        into.text += m->text;
        if (first.word) {
            Word merged = word_of(first);
            merged.word = m->text;
            for (size_t k = m->begin; k < m->end; ++k)
                if (places[k].word) {
                    merged.end = std::max(merged.end, word_of(places[k]).end);
                    merged.probability = std::min(merged.probability, word_of(places[k]).probability);
                }
            into.end = std::max(into.end, merged.end);
            into.words.push_back(std::move(merged));
        } else if (last.segment != first.segment) {
            into.end = std::max(into.end, t.segments[last.segment].end);
        }
        i = m->end;
        ++m;
    }

    std::vector<Segment> kept;
    kept.reserve(t.segments.size());
    for (size_t s = 0; s < t.segments.size(); ++s) {
        Segment seg = std::move(t.segments[s]);
        Rebuilt& r = out[s];
        if (r.touched) {
            const bool had_words = !seg.words.empty();
            if (base::trim_unicode_whitespace(r.text).empty() && !base::trim_unicode_whitespace(seg.text).empty())
                continue;  // all of it went to the segment where its phrase began
            seg.text = std::move(r.text);
            seg.words = std::move(r.words);
            seg.end = r.end;
            // A segment whose first words went back to an earlier one starts with its next.
            if (had_words && !seg.words.empty()) seg.start = seg.words.front().start;
        }
        seg.id = static_cast<int32_t>(kept.size());
        kept.push_back(std::move(seg));
    }
    t.segments = std::move(kept);
}

}  // namespace lumaro::whisper
