#include "tokenizer.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumaro::whisper {
namespace {

const std::filesystem::path kShared = LUMARO_SHARED_DIR;

class TokenizerLayout : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const auto fixture = kShared / "whisper-fixtures" / "tokenizer.json";
        if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "no shared fixtures at " << kShared;
        std::ifstream in(fixture);
        expected_ = nlohmann::json::parse(in).at(GetParam());
        tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::load(
            kShared / "whisper-assets" / expected_.at("vocab_file").get<std::string>(), expected_.at("model_n_vocab")));
    }
    nlohmann::json expected_;
    std::unique_ptr<Tokenizer> tokenizer_;
};

TEST_P(TokenizerLayout, SpecialTokenIds) {
    const Tokenizer& t = *tokenizer_;
    const auto& ids = expected_.at("special_token_ids");
    EXPECT_EQ(t.eot(), ids.at("endoftext"));
    EXPECT_EQ(t.sot(), ids.at("startoftranscript"));
    EXPECT_EQ(t.translate(), ids.at("translate"));
    EXPECT_EQ(t.transcribe(), ids.at("transcribe"));
    EXPECT_EQ(t.sot_lm(), ids.at("startoflm"));
    EXPECT_EQ(t.sot_prev(), ids.at("startofprev"));
    EXPECT_EQ(t.no_speech(), ids.at("nospeech"));
    EXPECT_EQ(t.no_timestamps(), ids.at("notimestamps"));
    EXPECT_EQ(t.timestamp_begin(), ids.at("timestamp_begin"));
    EXPECT_EQ(t.timestamp_end(), ids.at("timestamp_end"));
    EXPECT_EQ(t.timestamp_end(), expected_.at("model_n_vocab").get<int32_t>() - 1);
    EXPECT_EQ(t.num_languages(), expected_.at("num_languages"));
    EXPECT_EQ(t.multilingual(), GetParam() != "gpt2_99");
}

TEST_P(TokenizerLayout, LanguageTokensBothWays) {
    const Tokenizer& t = *tokenizer_;
    const auto& languages = expected_.at("language_token_ids");
    ASSERT_EQ(languages.size(), t.all_language_tokens().size());
    for (const auto& [code, id] : languages.items()) {
        EXPECT_EQ(t.language_token(code), id) << code;
        EXPECT_EQ(t.language_code(id), code);
    }
    EXPECT_EQ(t.language_token("xx"), -1);
    EXPECT_EQ(t.language_token("yue"), t.num_languages() == 100 ? t.sot() + 100 : -1);
    EXPECT_EQ(t.language_code(t.translate()), "");
    EXPECT_EQ(t.language_code(t.sot()), "");
}

TEST_P(TokenizerLayout, NonSpeechAndSuppressLists) {
    const Tokenizer& t = *tokenizer_;
    const auto non_speech = t.non_speech_tokens();
    EXPECT_EQ(non_speech, expected_.at("non_speech_tokens").get<std::vector<int32_t>>());
    // decode()'s default list: the non-speech tokens plus the task and context specials.
    std::set<int32_t> suppress(non_speech.begin(), non_speech.end());
    suppress.insert({t.translate(), t.transcribe(), t.sot(), t.sot_prev(), t.sot_lm(), t.no_speech()});
    EXPECT_EQ(std::vector<int32_t>(suppress.begin(), suppress.end()),
              expected_.at("default_suppress_tokens").get<std::vector<int32_t>>());
    std::vector<int32_t> blank = t.encode(" ");
    blank.push_back(t.eot());
    EXPECT_EQ(blank, expected_.at("suppress_blank_tokens").get<std::vector<int32_t>>());
}

TEST_P(TokenizerLayout, EncodesAndDecodesTheExamples) {
    const Tokenizer& t = *tokenizer_;
    for (const auto& example : expected_.at("encode_examples")) {
        const std::string text = example.at("text");
        const auto tokens = example.at("tokens").get<std::vector<int32_t>>();
        EXPECT_EQ(t.encode(text), tokens) << text;
        EXPECT_EQ(t.decode(tokens), example.at("decoded").get<std::string>());
    }
    const auto& with_timestamps = expected_.at("decode_with_timestamps_example");
    const auto tokens = with_timestamps.at("tokens").get<std::vector<int32_t>>();
    EXPECT_EQ(t.decode_with_timestamps(tokens), with_timestamps.at("text").get<std::string>());
    // Plain decoding drops the timestamps but keeps other specials by name.
    EXPECT_EQ(t.decode(tokens), " Hello<|endoftext|>");
}

TEST_P(TokenizerLayout, SotSequenceFollowsTheLayout) {
    const Tokenizer& t = *tokenizer_;
    if (t.multilingual()) {
        EXPECT_EQ(t.sot_sequence("en", "transcribe"), (std::vector<int32_t>{t.sot(), t.sot() + 1, t.transcribe()}));
        EXPECT_EQ(t.sot_sequence("hi", "translate"),
                  (std::vector<int32_t>{t.sot(), t.language_token("hi"), t.translate()}));
        EXPECT_EQ(t.sot_sequence(std::nullopt, "transcribe"), (std::vector<int32_t>{t.sot(), t.transcribe()}));
        EXPECT_THROW((void)t.sot_sequence("xx", "transcribe"), TokenizerError);
    } else {
        EXPECT_EQ(t.sot_sequence("en", "translate"), (std::vector<int32_t>{t.sot()}));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerLayout, testing::Values("multilingual_99", "gpt2_99", "multilingual_100"));

TEST(Tokenizer, TimestampTokensRenderEvery20Milliseconds) {
    const auto file = kShared / "whisper-assets" / "multilingual.tiktoken";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared assets at " << kShared;
    const Tokenizer t = Tokenizer::load(file, 51865);
    const std::vector<int32_t> tokens{t.timestamp_begin() + 54, t.timestamp_begin() + 1499, t.timestamp_end()};
    EXPECT_EQ(t.decode_with_timestamps(tokens), "<|1.08|><|29.98|><|30.00|>");
}

TEST(Tokenizer, RejectsAVocabularyThatDoesNotFitTheModel) {
    const auto file = kShared / "whisper-assets" / "gpt2.tiktoken";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared assets at " << kShared;
    try {
        (void)Tokenizer::load(file, 51865);
        FAIL() << "no error";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("expected multilingual.tiktoken"), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)Tokenizer::load("/nonexistent.tiktoken", 51865), TokenizerError);
}

struct BadVocabulary {
    const char* name;
    std::string content;
    std::string expected_message_part;
};

// A valid byte-level prefix: every single byte as ranks 0..255 ("AA==" is byte 0).
std::string byte_ranks() {
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (int b = 0; b < 256; ++b) {
        out += kBase64[b >> 2];
        out += kBase64[(b & 3) << 4];
        out += "== " + std::to_string(b) + "\n";
    }
    return out;
}

class MalformedVocabulary : public testing::TestWithParam<BadVocabulary> {};

TEST_P(MalformedVocabulary, IsRejectedWithTheLine) {
    const auto path =
        std::filesystem::temp_directory_path() / ("lumaro-vocab-" + std::to_string(::getpid()) + ".tiktoken");
    std::ofstream(path, std::ios::binary) << GetParam().content;
    try {
        (void)Tokenizer::load(path, 51865);
        ADD_FAILURE() << "no error";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().expected_message_part), std::string::npos) << e.what();
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedVocabulary,
    testing::Values(BadVocabulary{"bad_base64", byte_ranks() + "!!!! 256\n", "line 257: expected 'base64 rank'"},
                    BadVocabulary{"no_rank", byte_ranks() + "QUJD\n", "line 257: expected 'base64 rank'"},
                    BadVocabulary{"rank_out_of_order", byte_ranks() + "QUJD 300\n", "line 257: rank 300; expected 256"},
                    BadVocabulary{"missing_byte", "QUJD 0\n", "lacks the single byte 0"},
                    BadVocabulary{"too_few_tokens", byte_ranks(), "has 256 tokens, which does not fit"}),
    [](const testing::TestParamInfo<BadVocabulary>& row) { return row.param.name; });

}  // namespace
}  // namespace lumaro::whisper
