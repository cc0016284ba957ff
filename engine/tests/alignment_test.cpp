// The pieces of word alignment the fixtures cannot reach (random weights never write punctuation or
// CJK text): punctuation merging, word splitting, the median filter and the time warping path.
#include <gtest/gtest.h>

#include "alignment.h"
#include "fixtures.h"
#include "lumaro/model_files.h"

namespace lumaro::whisper {
namespace {

const std::string kPrepend = "\"'“¿([{-";
const std::string kAppend = "\"'.。,，!！?？:：”)]}、";

struct MergeCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> merged;
    std::vector<size_t> token_counts;
};

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, JoinsPunctuationToItsWord) {
    const MergeCase& c = GetParam();
    std::vector<WordTiming> a;
    for (size_t i = 0; i < c.words.size(); ++i)
        a.push_back(WordTiming{c.words[i], {static_cast<int32_t>(i)}, 0.0, 0.0, 0.0});
    merge_punctuations(a, kPrepend, kAppend);
    ASSERT_EQ(a.size(), c.merged.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].word, c.merged[i]) << i;
        EXPECT_EQ(a[i].tokens.size(), c.token_counts[i]) << i;
    }
}

const MergeCase kMergeCases[] = {
    {"appended", {" Hello", ",", " world", "."}, {" Hello,", "", " world.", ""}, {2, 0, 2, 0}},
    {"prepended_and_appended", {" (", " yes", ")"}, {"", " ( yes)", ""}, {0, 3, 0}},
    {"quote_chain", {" \"", " Hi", "!", "\""}, {"", " \" Hi!\"", "", ""}, {0, 4, 0, 0}},
    // A word ending in a space takes nothing; punctuation not in the sets stays alone.
    {"space_blocks_append", {" a ", ".", " b", ";"}, {" a ", ".", " b", ";"}, {1, 1, 1, 1}},
    {"cjk", {"你", "好", "。"}, {"你", "好。", ""}, {1, 2, 0}},
};
INSTANTIATE_TEST_SUITE_P(Cases, MergeTest, testing::ValuesIn(kMergeCases),
                         [](const testing::TestParamInfo<MergeCase>& i) { return std::string(i.param.name); });

TEST(MedianFilter, ReflectsAtTheEdgesAndSkipsShortRows) {
    std::vector<float> x{3, 1, 2, 9, 9, 9};
    median_filter(x, 2, 3, 3);  // rows [3 1 2] and [9 9 9]; padded [1 3 1 2 1]
    EXPECT_EQ(x, (std::vector<float>{1, 2, 1, 9, 9, 9}));
    std::vector<float> shortrow{5, 1, 4};
    median_filter(shortrow, 1, 3, 7);  // 3 positions: no filtering
    EXPECT_EQ(shortrow, (std::vector<float>{5, 1, 4}));
    std::vector<float> row{0, 10, 0, 10, 0, 10, 0, 10};
    median_filter(row, 1, 8, 7);
    // Reflect padding: 10 0 10 | 0 10 0 10 0 10 0 10 | 0 10 0
    EXPECT_EQ(row, (std::vector<float>{10, 0, 10, 0, 10, 0, 10, 0}));
}

TEST(Dtw, FollowsTheCheapestPathAndPrefersHorizontalOnTies) {
    // Token 0 at frame 0, token 1 over frames 1 and 2.
    const std::vector<double> cost{0, 5, 5, 5, 0, 0};
    const auto [rows, cols] = dtw(cost, 2, 3);
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 1, 1}));
    EXPECT_EQ(cols, (std::vector<int32_t>{0, 1, 2}));
    // All equal: at the last cell neither the diagonal nor the vertical step is strictly cheaper,
    // so the path arrives horizontally.
    const std::vector<double> flat(4, 0.0);
    const auto [r2, c2] = dtw(flat, 2, 2);
    EXPECT_EQ(r2, (std::vector<int32_t>{0, 1, 1}));
    EXPECT_EQ(c2, (std::vector<int32_t>{0, 0, 1}));
}

TEST(Round2, RoundsTheBinaryValueAsPythonDoes) {
    EXPECT_EQ(round2(0.125), 0.12);  // exact tie: to even
    EXPECT_EQ(round2(2.675), 2.67);  // 2.67499999... in binary
    EXPECT_EQ(round2(1.005), 1.0);   // 1.00499999...
    EXPECT_EQ(round2(3.0399999999999987), 3.04);
}

TEST(SplitWords, SpacesAndPunctuationOrWholeCharacters) {
    LUMARO_REQUIRE_FIXTURES();
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), 51865);
    std::vector<int32_t> tokens = tk.encode(" Hello world, againandagain");
    tokens.push_back(tk.eot());
    const auto [words, word_tokens] = split_to_word_tokens(tk, tokens, "en");
    EXPECT_EQ(words, (std::vector<std::string>{" Hello", " world", ",", " againandagain", "<|endoftext|>"}));
    size_t count = 0;
    for (const auto& t : word_tokens) count += t.size();
    EXPECT_EQ(count, tokens.size());

    // Chinese: one word a character, even where a character takes several tokens.
    std::vector<int32_t> zh = tk.encode("你好龘吗");
    zh.push_back(tk.eot());
    const auto [zh_words, zh_tokens] = split_to_word_tokens(tk, zh, "zh");
    EXPECT_EQ(zh_words, (std::vector<std::string>{"你好", "龘", "吗", "<|endoftext|>"}));
    EXPECT_GT(zh_tokens[1].size(), 1u);
    EXPECT_EQ(zh_tokens[0].size(), 1u);
}

TEST(AlignmentHeads, DefaultIsTheLastHalfOfTheLayers) {
    ModelDims d{};
    d.n_text_layer = 4;
    d.n_text_head = 2;
    EXPECT_EQ(default_alignment_heads(d), (std::vector<std::pair<int32_t, int32_t>>{{2, 0}, {2, 1}, {3, 0}, {3, 1}}));
    d.n_text_layer = 3;
    EXPECT_EQ(default_alignment_heads(d), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {1, 1}, {2, 0}, {2, 1}}));
}

TEST(AlignmentHeads, OfficialTableEntriesFitTheirModels) {
    ModelDims tiny{};
    tiny.n_text_layer = 4;
    tiny.n_text_head = 6;
    EXPECT_EQ(parse_alignment_heads(find_model("tiny")->alignment_heads, tiny),
              (std::vector<std::pair<int32_t, int32_t>>{{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}));
    // Every listed entry fits the real dims of its size.
    const std::vector<std::pair<const char*, std::pair<int32_t, int32_t>>> dims = {
        {"tiny", {4, 6}},    {"tiny.en", {4, 6}},    {"base", {6, 8}},     {"base.en", {6, 8}},
        {"small", {12, 12}}, {"small.en", {12, 12}}, {"medium", {24, 16}}, {"medium.en", {24, 16}}};
    for (const auto& [name, lh] : dims) {
        ModelDims d{};
        d.n_text_layer = lh.first;
        d.n_text_head = lh.second;
        EXPECT_NO_THROW(parse_alignment_heads(find_model(name)->alignment_heads, d)) << name;
    }
    for (const char* bad : {"4:0", "0:6", "1-2", "1:2x", "-1:0"})
        EXPECT_THROW(parse_alignment_heads(bad, tiny), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace lumaro::whisper
