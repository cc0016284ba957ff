/*
 * Checks how a table of phrases is applied to plain text, to a transcript with timed segments and
 * words, and to live text that is still growing, and how such a table is read from JSON. The first
 * three share one table, so a phrase behaves alike in all of them. Plain replacement is the
 * reference: the live test compares its committed text and tail, joined, with what replace_words()
 * gives for the same input. The transcript tests also check that times and segment numbers stay
 * consistent when a phrase joins words or crosses segments.
 */
#include "lumaro/replacements.h"

#include <gtest/gtest.h>

namespace lumaro::whisper {
namespace {

// "lumaro rorev" and "lumaro" begin with the same word, so the longer one must be tried first. The
// accented and Cyrillic entries need case folding beyond ASCII, and "e.g." has marks inside the
// phrase itself.
const std::vector<Replacement> kTable{
    {"lumaro rorev", "Lumaro Rorev"},   {"lumaro", "LUMARO"},    {"kubernetes", "Kubernetes"},
    {"ÉCOLE normale", "École Normale"}, {"e.g.", "for example"}, {"привет", "Привет"},
};

struct TextCase {
    const char* name;
    const char* text;
    const char* expected;
};

class ReplaceWordsTest : public testing::TestWithParam<TextCase> {};

TEST_P(ReplaceWordsTest, Text) { EXPECT_EQ(replace_words(GetParam().text, kTable), GetParam().expected); }

// A mark between two words breaks a phrase: in " lumaro, rorev" only the single word matches,
// giving " LUMARO, rorev". White space does not, so "lumaro\nrorev" matches and the line break
// gives way to the replacement's own space. White space outside a match stays as it was.
const TextCase kTextCases[] = {
    {"phrase_any_case", " I use LUMARO rorev daily.", " I use Lumaro Rorev daily."},
    {"longest_phrase_first", " lumaro rorev and lumaro", " Lumaro Rorev and LUMARO"},
    {"whole_words_only", " lumarov kuberneteses rorev", " lumarov kuberneteses rorev"},
    {"punctuation_around_kept", " (kubernetes), \"lumaro rorev!\"", " (Kubernetes), \"Lumaro Rorev!\""},
    {"punctuation_inside_breaks_phrase", " lumaro, rorev", " LUMARO, rorev"},
    {"spacing_kept", "  kubernetes\tkubernetes\n", "  Kubernetes\tKubernetes\n"},
    {"phrase_over_a_line_break", " lumaro\nrorev", " Lumaro Rorev"},
    {"accented_capitals_folded", " école NORMALE", " École Normale"},
    {"cyrillic_folded", " ПРИВЕТ мир", " Привет мир"},
    {"marks_in_the_phrase", " e.g. this", " for example this"},
    {"nothing_to_replace", " hello world", " hello world"},
    {"empty", "", ""},
};
// gtest builds test names from these strings, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Replacements, ReplaceWordsTest, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

Word word(const char* text, double start, double end, double probability = 0.9) {
    return {text, start, end, probability};
}

// Joins the words' texts without adding anything, so each word must bring its leading space. The
// loop reads s.words because the parameter has been moved from by then. No id is set here.
Segment segment(double start, double end, std::vector<Word> words) {
    Segment s;
    s.start = start;
    s.end = end;
    s.words = std::move(words);
    for (const Word& w : s.words) s.text += w.word;
    return s;
}

// The joined word starts with its first part at 0.5 and ends with its last at 1.6. Its probability
// is 0.6, the lower of 0.8 and 0.6 and not their mean of 0.7. The full stop after the phrase stays
// on the new word, and the neighbours keep their places.
TEST(ApplyReplacements, PhraseInOneSegmentBecomesOneWordWithTheSpansTimes) {
    Transcript t;
    t.segments.push_back(segment(0.0, 3.0,
                                 {word(" Hi", 0.0, 0.4), word(" lumaro", 0.5, 1.0, 0.8), word(" rorev.", 1.1, 1.6, 0.6),
                                  word(" Bye", 2.0, 3.0)}));
    t.text = " Hi lumaro rorev. Bye";
    apply_replacements(t, kTable);
    EXPECT_EQ(t.text, " Hi Lumaro Rorev. Bye");
    ASSERT_EQ(t.segments.size(), 1u);
    const Segment& s = t.segments[0];
    EXPECT_EQ(s.text, " Hi Lumaro Rorev. Bye");
    ASSERT_EQ(s.words.size(), 3u);
    EXPECT_EQ(s.words[1].word, " Lumaro Rorev.");
    EXPECT_DOUBLE_EQ(s.words[1].start, 0.5);
    EXPECT_DOUBLE_EQ(s.words[1].end, 1.6);
    EXPECT_DOUBLE_EQ(s.words[1].probability, 0.6);
    EXPECT_DOUBLE_EQ(s.end, 3.0);
}

// Two phrases cross a segment border here. The first takes " rorev" out of the second segment, so
// segment 0 now ends at 1.7 instead of 1.0 and segment 1 starts at 1.8, with its next word,
// instead of 1.2. The second phrase uses up the whole fourth segment, which leaves three.
TEST(ApplyReplacements, PhraseSplitAcrossSegmentsMovesIntoTheFirst) {
    Transcript t;
    t.segments.push_back(segment(0.0, 1.0, {word(" Try", 0.0, 0.4), word(" Lumaro", 0.5, 1.0)}));
    t.segments.push_back(segment(1.2, 3.0, {word(" rorev", 1.2, 1.7), word(" now.", 1.8, 3.0)}));
    t.segments.push_back(segment(3.5, 4.0, {word(" Lumaro", 3.5, 3.8)}));
    t.segments.push_back(segment(4.1, 4.5, {word(" Rorev!", 4.1, 4.5)}));
    t.text = " Try Lumaro rorev now. Lumaro Rorev!";
    apply_replacements(t, kTable);
    EXPECT_EQ(t.text, " Try Lumaro Rorev now. Lumaro Rorev!");
    ASSERT_EQ(t.segments.size(), 3u);
    EXPECT_EQ(t.segments[0].text, " Try Lumaro Rorev");
    EXPECT_DOUBLE_EQ(t.segments[0].end, 1.7);
    ASSERT_EQ(t.segments[0].words.size(), 2u);
    EXPECT_DOUBLE_EQ(t.segments[0].words[1].start, 0.5);
    EXPECT_DOUBLE_EQ(t.segments[0].words[1].end, 1.7);
    EXPECT_EQ(t.segments[1].text, " now.");
    EXPECT_DOUBLE_EQ(t.segments[1].start, 1.8);
    // The last segment lost its only word to the one before: gone, and the ids follow.
    EXPECT_EQ(t.segments[2].text, " Lumaro Rorev!");
    EXPECT_DOUBLE_EQ(t.segments[2].end, 4.5);
    for (size_t i = 0; i < t.segments.size(); ++i) EXPECT_EQ(t.segments[i].id, static_cast<int32_t>(i));
}

// With no word times to go by, the first segment takes the end of the segment that the phrase
// finishes in, 4.0 instead of 2.0. The second keeps its start of 2.0, since nothing tells when its
// remaining text begins.
TEST(ApplyReplacements, SegmentsWithoutWordsAreMatchedByTheirText) {
    Transcript t;
    Segment a, b;
    a.start = 0.0, a.end = 2.0, a.text = " Deploy on lumaro";
    b.start = 2.0, b.end = 4.0, b.text = " rorev and kubernetes.";
    t.segments = {a, b};
    t.text = " Deploy on lumaro rorev and kubernetes.";
    apply_replacements(t, kTable);
    EXPECT_EQ(t.text, " Deploy on Lumaro Rorev and Kubernetes.");
    ASSERT_EQ(t.segments.size(), 2u);
    EXPECT_EQ(t.segments[0].text, " Deploy on Lumaro Rorev");
    EXPECT_DOUBLE_EQ(t.segments[0].end, 4.0);
    EXPECT_EQ(t.segments[1].text, " and Kubernetes.");
    EXPECT_DOUBLE_EQ(t.segments[1].start, 2.0);
}

// Committed live text only grows: a word that may still open a phrase waits in the tail.
struct LiveCase {
    const char* name;
    const char* committed;
    const char* tail;
    const char* expected_committed;
    const char* expected_tail;
};

class ReplaceLiveTest : public testing::TestWithParam<LiveCase> {};

TEST_P(ReplaceLiveTest, Text) {
    const LiveWords got = replace_live(GetParam().committed, GetParam().tail, kTable);
    EXPECT_EQ(got.committed, GetParam().expected_committed);
    EXPECT_EQ(got.tail, GetParam().expected_tail);
}

// In the first case "lumaro" is a match by itself but could still become "lumaro rorev", so it
// moves to the tail, where " rorev" completes it. In the second " is" waits although no phrase in
// the table begins with it. A longest phrase that ends at the last committed word does not wait,
// as the third case shows.
const LiveCase kLiveCases[] = {
    {"last_word_waits", " I use lumaro", " rorev", " I use", " Lumaro Rorev"},
    {"phrase_complete_in_committed", " lumaro rorev is", "", " Lumaro Rorev", " is"},
    {"phrase_ending_at_the_last_word_is_settled", " so lumaro rorev", " now", " so Lumaro Rorev", " now"},
    {"nothing_committed", "", " lumaro rorev", "", " Lumaro Rorev"},
};
INSTANTIATE_TEST_SUITE_P(Replacements, ReplaceLiveTest, testing::ValuesIn(kLiveCases),
                         [](const testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.name); });

// Feeds the words as a live session would, with an empty tail, and checks two rules after each
// one: the earlier committed text is a prefix of the new one, and committed text plus tail equals
// the replacement of everything so far.
TEST(ReplaceLive, CommittedTextGrowsWordByWord) {
    const std::vector<std::string> words{" we", " ship", " lumaro", " rorev", " on", " kubernetes", " today."};
    std::string committed, previous;
    for (const std::string& w : words) {
        committed += w;
        const LiveWords got = replace_live(committed, "", kTable);
        // If the new text were shorter than the previous one, substr() would return less and the
        // comparison would fail, so shrinking is caught as well as changing.
        EXPECT_EQ(got.committed.substr(0, previous.size()), previous) << committed;
        EXPECT_EQ(got.committed + got.tail, replace_words(committed, kTable)) << committed;
        previous = got.committed;
    }
    // The last word, " today.", is still waiting in the tail, as no word has followed it.
    EXPECT_EQ(previous, " we ship Lumaro Rorev on Kubernetes");
}

struct TableCase {
    const char* name;
    const char* json;
    const char* error;  // "" when the table is good
};

class ParseReplacementsTest : public testing::TestWithParam<TableCase> {};

TEST_P(ParseReplacementsTest, Reads) {
    const base::Result<std::vector<Replacement>> got = parse_replacements(GetParam().json);
    // Both good tables hold the same two pairs, so one set of checks serves the list form and the
    // object form. The second pair is the one compared, which shows that a phrase of two words
    // survives.
    if (*GetParam().error == '\0') {
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[1].from, "b c");
        EXPECT_EQ((*got)[1].to, "B C");
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, GetParam().error);
    }
}

// Messages are compared whole and count entries from 1, so a fault in the second pair reads
// "replacement 2". A "from" made of marks and spaces alone has no word to match, and a "to" of one
// space counts as empty. The object form may give its keys in either order.
const TableCase kTableCases[] = {
    {"pairs", R"([["a", "A"], ["b c", "B C"]])", ""},
    {"objects", R"([{"from": "a", "to": "A"}, {"to": "B C", "from": "b c"}])", ""},
    {"not_a_list", R"({"a": "A"})", "the replacements are not a JSON list of [\"from\", \"to\"] pairs"},
    {"short_pair", R"([["a", "A"], ["b"]])",
     "replacement 2 is neither [\"from\", \"to\"] nor {\"from\": ..., \"to\": ...}"},
    {"no_word", R"([["a", "A"], [" ,. ", "B"]])", "replacement 2 replaces no word (\" ,. \")"},
    {"empty_to", R"([["a", " "]])", "replacement 1 (\"a\") has nothing to write instead"},
};
INSTANTIATE_TEST_SUITE_P(Replacements, ParseReplacementsTest, testing::ValuesIn(kTableCases),
                         [](const testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumaro::whisper
