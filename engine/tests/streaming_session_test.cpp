// Live sessions over the fixture checkpoints: the recordings are fed faster than real time, in
// blocks, with a clock that advances a fixed amount per reading so the step never depends on the
// machine. Random weights give nonsense words, but the same nonsense for the same audio and prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lumaro/streaming.h"
#include "mel.h"
#include "wav_tail.h"

namespace lumaro::whisper {
namespace {

struct SessionCase {
    const char* checkpoint;
    const char* input;
    const char* language;  // "" = detected
};

std::string session_case_name(const testing::TestParamInfo<SessionCase>& info) {
    std::string s = std::string(info.param.checkpoint) + "_" + info.param.input;
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

const SessionCase kSessionCases[] = {
    {"mini-multi", "jfk", ""},
    {"mini-en", "espeak_en_a", "en"},
    {"mini-multi", "long_a", "en"},
};

Whisper load(const std::string& checkpoint) {
    LoadParams load;
    load.vocabulary_dir = test::assets_dir();
    Result<Whisper> w = Whisper::load(test::checkpoint_path(checkpoint), load);
    if (!w) throw std::runtime_error(w.error().message);
    return std::move(*w);
}

std::vector<float> read_wav(const std::string& input) {
    std::vector<float> samples;
    WavTail(test::fixtures_dir() / "inputs" / (input + ".wav")).read_new(samples);
    return samples;
}

struct Heard {
    double buffer_start;
    std::vector<float> buffer;
    std::string prompt;
    Transcript hypothesis;
};

struct StreamRun {
    std::vector<LiveUpdate> updates;
    std::vector<Heard> heard;
    Transcript final;
};

// Feeds `samples` in blocks of `block` samples, asking for an update after each.
StreamRun stream(Whisper& whisper, const std::vector<float>& samples, size_t block, const char* language,
                 bool keep_hypotheses) {
    StreamRun run;
    StreamingParams params;
    if (*language != '\0') params.language = language;
    double now = 0.0;
    params.clock = [&now] { return now += 0.05; };
    if (keep_hypotheses)
        params.on_hypothesis = [&run](double start, std::span<const float> buffer, const std::string& prompt,
                                      const Transcript& t) {
            run.heard.push_back({start, std::vector<float>(buffer.begin(), buffer.end()), prompt, t});
        };
    StreamingSession session(whisper, params);
    for (size_t at = 0; at < samples.size(); at += block) {
        session.add_samples(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
        Result<std::optional<LiveUpdate>> u = session.update();
        if (!u) throw std::runtime_error(u.error().message);
        if (*u) run.updates.push_back(**u);
    }
    Result<Transcript> final = session.finish();
    if (!final) throw std::runtime_error(final.error().message);
    run.final = std::move(*final);
    return run;
}

class StreamingSessionTest : public testing::TestWithParam<SessionCase> {
protected:
    void SetUp() override { LUMARO_REQUIRE_FIXTURES(); }
};

TEST_P(StreamingSessionTest, CommittedTextOnlyGrowsAndTheFinalTextKeepsIt) {
    Whisper whisper = load(GetParam().checkpoint);
    const std::vector<float> samples = read_wav(GetParam().input);
    const StreamRun run = stream(whisper, samples, kSampleRate / 10, GetParam().language, false);

    ASSERT_FALSE(run.updates.empty());
    std::string previous;
    for (const LiveUpdate& u : run.updates) {
        EXPECT_EQ(u.committed.substr(0, previous.size()), previous) << "committed text changed";
        // What the update says it committed is what it added, in time order.
        std::string added = previous;
        double last_end = -1.0;
        for (const Word& w : u.newly_committed) {
            added += w.word;
            EXPECT_LE(w.start, w.end);
            EXPECT_GE(w.end, last_end);
            last_end = w.end;
        }
        EXPECT_EQ(added.substr(added.find_first_not_of(' ') == std::string::npos ? added.size()
                                                                                 : added.find_first_not_of(' ')),
                  u.committed);
        EXPECT_FALSE(u.behind) << "the fake clock makes every update quick";
        previous = u.committed;
    }
    // The last update came within a step of the end.
    const double duration = static_cast<double>(samples.size()) / kSampleRate;
    EXPECT_LE(run.updates.back().audio_seconds, duration);
    EXPECT_GT(run.updates.back().audio_seconds, duration - 1.1);
    EXPECT_EQ(run.final.text.substr(0, previous.size()), previous);
    EXPECT_FALSE(run.final.text.empty()) << "random weights still say something about speech";
    EXPECT_FALSE(run.final.language.empty());
    // The segments hold the final text, word for word.
    std::string joined;
    for (const Segment& s : run.final.segments) {
        EXPECT_LE(s.start, s.end);
        joined += s.text;
    }
    EXPECT_EQ(joined.substr(joined.find_first_not_of(' ')), run.final.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamingSessionTest, testing::ValuesIn(kSessionCases), session_case_name);

// Each of these runs a recording two or three times over: the short ones only.
class StreamingSessionShortTest : public StreamingSessionTest {};

TEST_P(StreamingSessionShortTest, EveryHypothesisIsTheOfflineTranscriptOfItsBuffer) {
    Whisper whisper = load(GetParam().checkpoint);
    const std::vector<float> samples = read_wav(GetParam().input);
    const StreamRun run = stream(whisper, samples, kSampleRate / 10, GetParam().language, true);
    ASSERT_GE(run.heard.size(), 2u);
    const std::string language = run.final.language;
    for (size_t i = 0; i < run.heard.size(); ++i) {
        const Heard& h = run.heard[i];
        SCOPED_TRACE("hypothesis " + std::to_string(i) + " from " + std::to_string(h.buffer_start) + " s");
        // The buffer is exactly the recording's audio from its start time on.
        const size_t from = static_cast<size_t>(std::llround(h.buffer_start * kSampleRate));
        ASSERT_LE(from + h.buffer.size(), samples.size());
        EXPECT_TRUE(std::equal(h.buffer.begin(), h.buffer.end(), samples.begin() + static_cast<std::ptrdiff_t>(from)));
        TranscribeParams offline;
        offline.language = language;
        offline.temperatures = {0.0f};
        offline.word_timestamps = true;
        if (!h.prompt.empty()) offline.initial_prompt = h.prompt;
        Result<Transcript> t = whisper.transcribe_samples(h.buffer, offline);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->text, h.hypothesis.text);
    }
}

TEST_P(StreamingSessionShortTest, BlockSizeDoesNotChangeTheText) {
    Whisper whisper = load(GetParam().checkpoint);
    const std::vector<float> samples = read_wav(GetParam().input);
    // Both block sizes divide the 1 s step, so updates fall on the same audio.
    const StreamRun small = stream(whisper, samples, kSampleRate / 10, GetParam().language, false);
    const StreamRun large = stream(whisper, samples, kSampleRate / 2, GetParam().language, false);
    ASSERT_EQ(small.updates.size(), large.updates.size());
    for (size_t i = 0; i < small.updates.size(); ++i) {
        EXPECT_EQ(small.updates[i].committed, large.updates[i].committed) << "update " << i;
        EXPECT_EQ(small.updates[i].tail, large.updates[i].tail) << "update " << i;
    }
    EXPECT_EQ(small.final.text, large.final.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamingSessionShortTest, testing::ValuesIn(kSessionCases, kSessionCases + 2),
                         session_case_name);

TEST(StreamingSession, SilenceRunsNoModel) {
    LUMARO_REQUIRE_FIXTURES();
    Whisper whisper = load("mini-en");
    int hypotheses = 0;
    StreamingParams params;
    params.on_hypothesis = [&](double, std::span<const float>, const std::string&, const Transcript&) { ++hypotheses; };
    StreamingSession session(whisper, params);
    const std::vector<float> quiet(kSampleRate / 2, 0.0f);
    int updates = 0;
    for (int i = 0; i < 20; ++i) {
        session.add_samples(quiet);
        Result<std::optional<LiveUpdate>> u = session.update();
        ASSERT_TRUE(u) << u.error().message;
        if (*u) {
            ++updates;
            EXPECT_EQ((*u)->committed, "");
            EXPECT_EQ((*u)->tail, "");
        }
    }
    EXPECT_EQ(updates, 10);
    Result<Transcript> final = session.finish();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->text, "");
    EXPECT_TRUE(final->segments.empty());
    EXPECT_EQ(hypotheses, 0);
}

TEST(StreamingSession, AnUnknownLanguageIsReported) {
    LUMARO_REQUIRE_FIXTURES();
    Whisper whisper = load("mini-multi");
    StreamingParams params;
    params.language = "xx";
    StreamingSession session(whisper, params);
    session.add_samples(read_wav("jfk"));
    Result<std::optional<LiveUpdate>> u = session.update();
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().message.find("xx"), std::string::npos);
}

}  // namespace
}  // namespace lumaro::whisper
