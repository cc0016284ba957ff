// transcribe() over whole recordings against the reference's transcribe_<id>.json, fed the
// reference's whole-file mel: windows, seeks, segments, tokens, texts and the prompt of every
// internal decode. Tolerances (MANIFEST comparison_guide): segment times 1e-6 s, avg_logprob 1e-3,
// no_speech_prob 1e-3 relative; tokens, texts and compression ratios exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "fixtures.h"
#include "lumaro/vocabulary.h"
#include "model.h"
#include "npy.h"
#include "tokenizer.h"
#include "transcribe.h"

namespace lumaro::whisper {
namespace {

using test::fixtures_dir;

struct Case {
    const char* checkpoint;
    const char* input;
    const char* id;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string s = std::string(info.param.checkpoint) + "_" + info.param.input + "_" + info.param.id;
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

// The whole-file mel transcribe() slices. For inputs under 30 s only the first window's frames
// are stored (mel80 = the first 3000 frames of the whole-file mel), and only those are read:
// content frames for the window, the first 3000 for language detection.
Mel whole_file_mel(const std::string& input) {
    const nlohmann::json manifest = test::read_json(fixtures_dir() / "MANIFEST.json");
    const nlohmann::json& inputs = manifest["inputs"];
    const int64_t samples = inputs[input]["samples"].get<int64_t>();
    const auto full = fixtures_dir() / "mel" / (input + ".mel80_full.npy");
    Mel mel;
    mel.n_mels = 80;
    if (std::filesystem::exists(full)) {
        const test::NpyArray a = test::load_npy(full);
        mel.n_frames = static_cast<int>(a.shape[1]);
        mel.data = a.values;
        return mel;
    }
    const test::NpyArray a = test::load_npy(fixtures_dir() / "mel" / (input + ".mel80.npy"));
    const int content = static_cast<int>(samples / kHopLength);
    EXPECT_LE(content, kNFrames);
    mel.n_frames = content + kNFrames;
    mel.data.assign(static_cast<size_t>(80) * mel.n_frames, 0.0f);
    for (int c = 0; c < 80; ++c)
        std::copy_n(a.values.begin() + static_cast<std::ptrdiff_t>(c) * kNFrames, kNFrames,
                    mel.data.begin() + static_cast<std::ptrdiff_t>(c) * mel.n_frames);
    return mel;
}

class TranscribeTest : public testing::TestWithParam<Case> {};

TEST_P(TranscribeTest, MatchesReference) {
    LUMARO_REQUIRE_FIXTURES();
    const Case& c = GetParam();
    const Model model = Model::load(test::checkpoint_path(c.checkpoint));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path(c.checkpoint), model.dims().n_vocab);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / c.checkpoint / c.input / (std::string("transcribe_") + c.id + ".json"));
    const nlohmann::json& o = ref["options"];

    TranscribeParams params;
    if (o.contains("language") && !o["language"].is_null()) params.language = o["language"].get<std::string>();
    if (o.contains("task")) params.task = o["task"].get<std::string>();
    if (o.contains("without_timestamps")) params.without_timestamps = o["without_timestamps"].get<bool>();
    if (o.contains("condition_on_previous_text"))
        params.condition_on_previous_text = o["condition_on_previous_text"].get<bool>();
    params.temperatures = {o["temperature"].get<float>()};
    std::vector<std::vector<int32_t>> prompts;
    std::vector<std::vector<int32_t>> sampled;
    const DecodeObserver observe = [&](const std::vector<int32_t>& prompt, const DecodingResult& r) {
        prompts.push_back(prompt);
        sampled.push_back(r.tokens);
    };

    ThreadPool pool(2);
    RunState state(model.dims());
    const Transcript got = transcribe(model, tk, whole_file_mel(c.input), params, state, pool, observe);

    const nlohmann::json& calls = ref["decode_calls"];
    ASSERT_EQ(prompts.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(prompts[i], calls[i]["prompt"].get<std::vector<int32_t>>()) << "decode call " << i;
        EXPECT_EQ(sampled[i], calls[i]["tokens"].get<std::vector<int32_t>>()) << "decode call " << i;
    }
    EXPECT_EQ(got.language, ref["language"].get<std::string>());
    EXPECT_EQ(got.text, ref["text"].get<std::string>());
    ASSERT_EQ(got.segments.size(), ref["segments"].size());
    // The reference lets the last window's times run past the end of the audio; ours end with it.
    const double duration = test::audio_seconds(c.input);
    for (size_t i = 0; i < got.segments.size(); ++i) {
        const Segment& s = got.segments[i];
        const nlohmann::json& r = ref["segments"][i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(s.id, r["id"].get<int32_t>());
        EXPECT_EQ(s.seek, r["seek"].get<int32_t>());
        EXPECT_NEAR(s.start, std::min(r["start"].get<double>(), duration), 1e-6);
        EXPECT_NEAR(s.end, std::min(r["end"].get<double>(), duration), 1e-6);
        EXPECT_EQ(s.text, r["text"].get<std::string>());
        EXPECT_EQ(s.tokens, r["tokens"].get<std::vector<int32_t>>());
        EXPECT_EQ(s.temperature, r["temperature"].get<double>());
        EXPECT_NEAR(s.avg_logprob, r["avg_logprob"].get<double>(), 1e-3);
        EXPECT_DOUBLE_EQ(s.compression_ratio, r["compression_ratio"].get<double>());
        EXPECT_NEAR(s.no_speech_prob, r["no_speech_prob"].get<double>(), 1e-3 * r["no_speech_prob"].get<double>());
    }
}

const Case kCases[] = {
    {"mini-multi", "jfk", "auto"},
    {"mini-multi", "long_a", "auto"},
    {"mini-multi", "long_a", "en_nots_nocond"},
    {"mini-multi", "long_a", "hi_translate"},
    {"mini-en", "jfk", "default"},
    {"mini-en", "long_a", "default"},
    {"mini-en", "long_a", "nots"},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, TranscribeTest, testing::ValuesIn(kCases), case_name);

// Word timestamps (and the clipping and hallucination rules built on them) against the reference's
// transcribe_words_<id>.json. Decode calls must match exactly as far as the reference's margins are
// safe (stable_decode_calls); the segments of those windows must have the same words, times within
// 0.01 s (one alignment step is 0.02 s) and probabilities within 1e-3.
class WordsTest : public testing::TestWithParam<Case> {};

TEST_P(WordsTest, MatchesReference) {
    LUMARO_REQUIRE_FIXTURES();
    const Case& c = GetParam();
    const Model model = Model::load(test::checkpoint_path(c.checkpoint));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path(c.checkpoint), model.dims().n_vocab);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / c.checkpoint / c.input / (std::string("transcribe_words_") + c.id + ".json"));
    const nlohmann::json& o = ref["options"];
    TranscribeParams params;
    params.temperatures = {o["temperature"].get<float>()};
    params.word_timestamps = true;
    if (o.contains("clip_timestamps")) {
        std::stringstream in(o["clip_timestamps"].get<std::string>());
        for (std::string item; std::getline(in, item, ',');) params.clip_timestamps.push_back(std::stod(item));
    }
    if (o.contains("hallucination_silence_threshold"))
        params.hallucination_silence_threshold = o["hallucination_silence_threshold"].get<double>();
    std::vector<std::vector<int32_t>> prompts, sampled;
    const DecodeObserver observe = [&](const std::vector<int32_t>& prompt, const DecodingResult& r) {
        prompts.push_back(prompt);
        sampled.push_back(r.tokens);
    };
    ThreadPool pool(2);
    RunState state(model.dims());
    const Transcript got = transcribe(model, tk, whole_file_mel(c.input), params, state, pool, observe);

    const nlohmann::json& calls = ref["decode_calls"];
    const size_t stable = ref["stable_decode_calls"].get<size_t>();
    ASSERT_GE(prompts.size(), stable);
    std::set<int32_t> stable_seeks;
    for (size_t i = 0; i < stable; ++i) {
        EXPECT_EQ(prompts[i], calls[i]["prompt"].get<std::vector<int32_t>>()) << "decode call " << i;
        EXPECT_EQ(sampled[i], calls[i]["tokens"].get<std::vector<int32_t>>()) << "decode call " << i;
        stable_seeks.insert(calls[i]["seek"].get<int32_t>());
    }
    EXPECT_EQ(got.language, ref["language"].get<std::string>());
    // Each stable window gives the same segments (none when the window was dropped as a hallucination).
    for (int32_t seek : stable_seeks) {
        SCOPED_TRACE("window at " + std::to_string(seek));
        std::vector<const Segment*> mine;
        for (const Segment& s : got.segments)
            if (s.seek == seek) mine.push_back(&s);
        std::vector<const nlohmann::json*> theirs;
        for (const nlohmann::json& r : ref["segments"])
            if (r["seek"].get<int32_t>() == seek) theirs.push_back(&r);
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            const Segment& s = *mine[i];
            const nlohmann::json& r = *theirs[i];
            SCOPED_TRACE("segment " + std::to_string(r["id"].get<int32_t>()));
            EXPECT_EQ(s.id, r["id"].get<int32_t>());
            EXPECT_NEAR(s.start, r["start"].get<double>(), 0.01);
            EXPECT_NEAR(s.end, r["end"].get<double>(), 0.01);
            EXPECT_EQ(s.text, r["text"].get<std::string>());
            EXPECT_EQ(s.tokens, r["tokens"].get<std::vector<int32_t>>());
            ASSERT_EQ(s.words.size(), r["words"].size());
            for (size_t k = 0; k < s.words.size(); ++k) {
                const nlohmann::json& w = r["words"][k];
                EXPECT_EQ(s.words[k].word, w["word"].get<std::string>()) << "word " << k;
                EXPECT_NEAR(s.words[k].start, w["start"].get<double>(), 0.01) << "word " << k;
                EXPECT_NEAR(s.words[k].end, w["end"].get<double>(), 0.01) << "word " << k;
                EXPECT_NEAR(s.words[k].probability, w["probability"].get<double>(), 1e-3) << "word " << k;
            }
        }
    }
    if (stable == calls.size()) {
        EXPECT_EQ(prompts.size(), calls.size());
        EXPECT_EQ(got.segments.size(), ref["segments"].size());
        EXPECT_EQ(got.text, ref["text"].get<std::string>());
    }
}

const Case kWordCases[] = {
    {"mini-multi", "espeak_en_a", "auto"},
    {"mini-en", "long_a", "default"},
    {"mini-en", "long_a", "hallucination"},
    {"mini-en", "long_a", "clip"},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, WordsTest, testing::ValuesIn(kWordCases), case_name);

// Beam search against the reference's transcribe_beam5_<id>.json: decode calls exactly as far as the
// reference's beam gaps are safe (stable_decode_calls), and those windows' segments with times
// within 1e-6 s and avg_logprob within 1e-3.
class BeamTest : public testing::TestWithParam<Case> {};

TEST_P(BeamTest, MatchesReference) {
    LUMARO_REQUIRE_FIXTURES();
    const Case& c = GetParam();
    const Model model = Model::load(test::checkpoint_path(c.checkpoint));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path(c.checkpoint), model.dims().n_vocab);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / c.checkpoint / c.input / (std::string("transcribe_beam5_") + c.id + ".json"));
    const nlohmann::json& o = ref["options"];
    TranscribeParams params;
    params.temperatures = {o["temperature"].get<float>()};
    params.beam_size = o["beam_size"].get<int>();
    if (!o["patience"].is_null()) params.patience = o["patience"].get<double>();
    if (!o["length_penalty"].is_null()) params.length_penalty = o["length_penalty"].get<double>();
    std::vector<std::vector<int32_t>> prompts, sampled;
    std::vector<double> avg_logprobs;
    const DecodeObserver observe = [&](const std::vector<int32_t>& prompt, const DecodingResult& r) {
        prompts.push_back(prompt);
        sampled.push_back(r.tokens);
        avg_logprobs.push_back(r.avg_logprob);
    };
    ThreadPool pool(2);
    RunState state(model.dims());
    const Transcript got = transcribe(model, tk, whole_file_mel(c.input), params, state, pool, observe);

    const nlohmann::json& calls = ref["decode_calls"];
    const size_t stable = ref["stable_decode_calls"].get<size_t>();
    ASSERT_GE(stable, 1u);
    ASSERT_GE(prompts.size(), stable);
    std::set<int32_t> stable_seeks;
    for (size_t i = 0; i < stable; ++i) {
        EXPECT_EQ(prompts[i], calls[i]["prompt"].get<std::vector<int32_t>>()) << "decode call " << i;
        EXPECT_EQ(sampled[i], calls[i]["tokens"].get<std::vector<int32_t>>()) << "decode call " << i;
        EXPECT_NEAR(avg_logprobs[i], calls[i]["avg_logprob"].get<double>(), 1e-3) << "decode call " << i;
        stable_seeks.insert(calls[i]["seek"].get<int32_t>());
    }
    size_t compared = 0;
    const double duration = test::audio_seconds(c.input);  // where our times end (the reference's run on)
    for (size_t i = 0; i < ref["segments"].size() && i < got.segments.size(); ++i) {
        const nlohmann::json& r = ref["segments"][i];
        if (!stable_seeks.count(r["seek"].get<int32_t>())) break;
        const Segment& s = got.segments[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(s.seek, r["seek"].get<int32_t>());
        EXPECT_NEAR(s.start, std::min(r["start"].get<double>(), duration), 1e-6);
        EXPECT_NEAR(s.end, std::min(r["end"].get<double>(), duration), 1e-6);
        EXPECT_EQ(s.text, r["text"].get<std::string>());
        EXPECT_EQ(s.tokens, r["tokens"].get<std::vector<int32_t>>());
        EXPECT_NEAR(s.avg_logprob, r["avg_logprob"].get<double>(), 1e-3);
        EXPECT_DOUBLE_EQ(s.compression_ratio, r["compression_ratio"].get<double>());
        ++compared;
    }
    EXPECT_GT(compared, 0u);
    if (stable == calls.size()) {
        EXPECT_EQ(got.segments.size(), ref["segments"].size());
        EXPECT_EQ(got.text, ref["text"].get<std::string>());
    }
}

const Case kBeamCases[] = {
    {"mini-multi", "espeak_en_a", "default"},
    {"mini-en", "jfk", "patience2"},
    {"mini-multi", "long_a", "lp1"},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, BeamTest, testing::ValuesIn(kBeamCases), case_name);

// Options no decoder can use are refused up front as the caller's error, nothing transcribed.
TEST(TranscribeOptions, BadValuesAreInvalidArguments) {
    LUMARO_REQUIRE_FIXTURES();
    LoadParams load;
    load.vocabulary_dir = test::assets_dir();
    Result<Whisper> w = Whisper::load(test::checkpoint_path("mini-multi"), load);
    ASSERT_TRUE(w) << w.error().message;
    const std::vector<float> silence(16000, 0.0f);
    std::vector<TranscribeParams> bad(6);
    bad[0].beam_size = 0;
    bad[1].best_of = -2;
    bad[2].beam_size = 5, bad[2].patience = 0.0;
    bad[3].beam_size = 5, bad[3].length_penalty = 1.5;
    bad[4].clip_timestamps = {3.0, -1.0};
    bad[5].length_penalty = -0.1;
    for (size_t i = 0; i < bad.size(); ++i) {
        const Result<Transcript> t = w->transcribe_samples(silence, bad[i]);
        ASSERT_FALSE(t) << "case " << i;
        EXPECT_EQ(t.error().code, ErrorCode::invalid_argument) << "case " << i << ": " << t.error().message;
    }
    TranscribeParams fine;
    fine.beam_size = 2;
    fine.temperatures = {0.0f};
    EXPECT_TRUE(w->transcribe_samples(silence, fine));
}

// Thresholds no result can pass: every temperature is tried in turn, the last result is kept, and
// text decoded that hot is not fed to the next window as a prompt.
TEST(TranscribeFallback, TriesEveryTemperatureAndDropsTheHotPrompt) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    TranscribeParams params;
    params.language = "en";
    params.compression_ratio_threshold = 0.0;  // always "too repetitive"
    params.no_speech_threshold.reset();        // never skipped as silence
    params.seed = 3;
    std::vector<float> temperatures;
    std::vector<size_t> prompt_sizes;
    const DecodeObserver observe = [&](const std::vector<int32_t>& prompt, const DecodingResult& r) {
        temperatures.push_back(r.temperature);
        prompt_sizes.push_back(prompt.size());
    };
    ThreadPool pool(2);
    RunState state(model.dims());
    const Transcript got = transcribe(model, tk, whole_file_mel("long_a"), params, state, pool, observe);
    ASSERT_FALSE(got.segments.empty());
    ASSERT_GE(temperatures.size(), 12u);  // long_a takes at least two windows
    ASSERT_EQ(temperatures.size() % 6, 0u);
    for (size_t i = 0; i < temperatures.size(); ++i) EXPECT_FLOAT_EQ(temperatures[i], params.temperatures[i % 6]) << i;
    for (size_t p : prompt_sizes) EXPECT_EQ(p, 0u);
    for (const Segment& s : got.segments) EXPECT_DOUBLE_EQ(s.temperature, static_cast<double>(1.0f));
}

// sample_len holds every window's decoding to that many tokens; unset, the random weights of the
// fixture run well past it.
TEST(TranscribeOptions, SampleLenCapsEveryDecode) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    ThreadPool pool(2);
    size_t longest_free = 0;
    for (const int sample_len : {0, 3}) {
        TranscribeParams params;
        params.language = "en";
        params.temperatures = {0.0f};
        params.sample_len = sample_len;
        size_t longest = 0, calls = 0;
        const DecodeObserver observe = [&](const std::vector<int32_t>&, const DecodingResult& r) {
            longest = std::max(longest, r.tokens.size());
            ++calls;
        };
        RunState state(model.dims());
        (void)transcribe(model, tk, whole_file_mel("long_a"), params, state, pool, observe);
        ASSERT_GT(calls, 0u);
        if (sample_len == 0)
            longest_free = longest;
        else
            EXPECT_LE(longest, 3u);
    }
    EXPECT_GT(longest_free, 3u);
}

// The prompt of every decode() of long_a, in English at temperature 0 on top of `params`, and the
// transcript.
struct PromptRun {
    std::vector<std::vector<int32_t>> prompts;
    Transcript transcript;
};

PromptRun run_prompts(const Model& model, const Tokenizer& tk, TranscribeParams params) {
    params.language = "en";
    params.temperatures = {0.0f};
    PromptRun run;
    const DecodeObserver observe = [&](const std::vector<int32_t>& prompt, const DecodingResult&) {
        run.prompts.push_back(prompt);
    };
    ThreadPool pool(2);
    RunState state(model.dims());
    run.transcript = transcribe(model, tk, whole_file_mel("long_a"), params, state, pool, observe);
    return run;
}

// initial_prompt opens the first window's prompt and is not part of the text. Without conditioning
// on previous text the later windows get no prompt, unless carry_initial_prompt keeps the initial
// one in front of every window.
struct PromptCase {
    const char* name;
    bool carry;
};

class InitialPromptTest : public testing::TestWithParam<PromptCase> {};

TEST_P(InitialPromptTest, LeadsThePrompts) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    TranscribeParams params;
    params.initial_prompt = "  And so my fellow Americans ";
    params.carry_initial_prompt = GetParam().carry;
    params.condition_on_previous_text = false;
    const std::vector<int32_t> initial = tk.encode(" And so my fellow Americans");
    const auto [prompts, got] = run_prompts(model, tk, params);
    ASSERT_GE(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], initial);
    for (size_t i = 1; i < prompts.size(); ++i)
        EXPECT_EQ(prompts[i], GetParam().carry ? initial : std::vector<int32_t>{}) << "window " << i;
    EXPECT_EQ(got.text.find(" And so my fellow Americans"), std::string::npos);
}

const PromptCase kPromptCases[] = {{"first_window_only", false}, {"carried", true}};
INSTANTIATE_TEST_SUITE_P(Prompts, InitialPromptTest, testing::ValuesIn(kPromptCases),
                         [](const testing::TestParamInfo<PromptCase>& i) { return std::string(i.param.name); });

// A vocabulary past the decoder's prompt keeps its first words, and every window's prompt opens with
// them; what was left out is reported, and the count a settings page is told agrees.
TEST(Vocabulary, ALongListKeepsItsFirstWordsInEveryWindow) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    std::vector<std::string> entries;
    for (int i = 1; i <= 150; ++i) entries.push_back("Rorev" + std::to_string(i));
    const Result<size_t> fitting = vocabulary_entries_fitting(entries, test::vocabulary_path("mini-multi"));
    ASSERT_TRUE(fitting) << fitting.error().message;
    ASSERT_GT(*fitting, 10u);
    ASSERT_LT(*fitting, entries.size());
    const std::vector<std::string> kept(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(*fitting));
    const std::vector<int32_t> kept_tokens = tk.encode(" " + vocabulary_prompt(kept));
    EXPECT_LE(kept_tokens.size(), static_cast<size_t>(kPromptTokens));
    std::vector<std::string> one_more = kept;
    one_more.push_back(entries[*fitting]);
    EXPECT_GT(tk.encode(" " + vocabulary_prompt(one_more)).size(), static_cast<size_t>(kPromptTokens));

    TranscribeParams params;
    params.initial_prompt = vocabulary_prompt(entries);
    params.carry_initial_prompt = true;
    const auto [prompts, got] = run_prompts(model, tk, params);
    ASSERT_GE(prompts.size(), 2u);
    // The list cut at a word: the entries that fit, then the next one's name without its comma.
    const std::string prompt_text = tk.decode(prompts[0]);
    EXPECT_EQ(prompt_text.rfind(" " + vocabulary_prompt(kept), 0), 0u) << prompt_text;
    EXPECT_TRUE(got.prompt_dropped.ends_with(", Rorev149, Rorev150")) << got.prompt_dropped;
    EXPECT_EQ(strip(prompt_text) + " " + got.prompt_dropped, vocabulary_prompt(entries));
    for (size_t i = 0; i < prompts.size(); ++i) {
        EXPECT_LE(prompts[i].size(), static_cast<size_t>(kPromptTokens)) << "window " << i;
        ASSERT_GE(prompts[i].size(), prompts[0].size()) << "window " << i;
        EXPECT_TRUE(std::equal(prompts[0].begin(), prompts[0].end(), prompts[i].begin())) << "window " << i;
    }
}

// A live session's settled text follows the vocabulary in the prompt and is not part of the text.
TEST(Vocabulary, PreviousTextFollowsTheInitialPrompt) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    TranscribeParams params;
    params.initial_prompt = "Lumaro Rorev, Kubernetes";
    params.carry_initial_prompt = true;
    params.previous_text = " and so we deployed it ";
    const auto [prompts, got] = run_prompts(model, tk, params);
    ASSERT_FALSE(prompts.empty());
    std::vector<int32_t> want = tk.encode(" Lumaro Rorev, Kubernetes");
    const std::vector<int32_t> previous = tk.encode(" and so we deployed it");
    want.insert(want.end(), previous.begin(), previous.end());
    EXPECT_EQ(prompts[0], want);
    EXPECT_TRUE(got.prompt_dropped.empty());
    EXPECT_EQ(got.text.find("deployed it"), std::string::npos);
}

}  // namespace
}  // namespace lumaro::whisper
