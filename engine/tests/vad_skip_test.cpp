// Transcriptions that let the voice detector skip what has no speech, on the fixture checkpoints:
// the times of what is kept are the recording's, whether the audio comes as a file or a buffer, and
// live sessions ask the model nothing about noise that only the energy gate would take for voice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "fixtures.h"
#include "lumaro/streaming.h"
#include "lumaro/testing_support.h"
#include "mel.h"
#include "speech_spans.h"
#include "vad.h"
#include "wav_tail.h"

namespace lumaro::whisper {
namespace {

const std::filesystem::path kClips = std::filesystem::path(LUMARO_ENGINE_TESTS_DIR) / "vad";

std::vector<float> read_clip(const std::string& file) {
    std::vector<float> samples;
    WavTail(kClips / file).read_new(samples);
    return samples;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + static_cast<uint32_t>(samples.size()) * 2);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(kSampleRate), u32(kSampleRate * 2), u16(2), u16(16);
    out << "data";
    u32(static_cast<uint32_t>(samples.size()) * 2);
    for (float s : samples) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767))));
}

struct Loaded {
    Whisper whisper;
    VoiceDetector detector;
};

std::optional<Loaded> load_or_skip(const std::string& checkpoint) {
    // The shared fixtures may be absent anywhere; the model is the set-up's, which CI runs.
    if (!test::have_fixtures()) return std::nullopt;
    if (!std::filesystem::exists(LUMARO_VAD_MODEL)) {
        if (std::getenv("CI") != nullptr) ADD_FAILURE() << LUMARO_VAD_MODEL " is missing: scripts/setup.sh fetches it";
        return std::nullopt;
    }
    LoadParams load;
    load.vocabulary_dir = test::assets_dir();
    Result<Whisper> w = Whisper::load(test::checkpoint_path(checkpoint), load);
    Result<VoiceDetector> d = VoiceDetector::load(LUMARO_VAD_MODEL);
    if (!w || !d) {
        ADD_FAILURE() << (w ? d.error().message : w.error().message);
        return std::nullopt;
    }
    return Loaded{std::move(*w), std::move(*d)};
}

#define LUMARO_LOAD_OR_SKIP(name, checkpoint)                                                          \
    std::optional<Loaded> name = load_or_skip(checkpoint);                                             \
    if (!name) {                                                                                       \
        if (HasFailure()) return;                                                                      \
        GTEST_SKIP() << "needs the shared fixtures under " LUMARO_SHARED_DIR " and " LUMARO_VAD_MODEL; \
    }

TEST(SpeechClipTimestampsTest, PadsJoinsShortPausesAndKeepsWithinTheUsersClips) {
    struct Case {
        const char* name;
        std::vector<SpeechSpan> spans;
        std::vector<double> clips;
        std::vector<double> expected;
    };
    const double pad = kSkipPadSeconds, join = kSkipMinSilenceSeconds;
    const Case cases[] = {
        {"no speech decodes nothing", {}, {}, {0.0, 0.0}},
        {"padded within the audio", {{0.1, 3.0}, {8.0, 9.95}}, {}, {0.0, 3.0 + pad, 8.0 - pad, 10.0}},
        {"a short pause is kept", {{1.0, 2.0}, {2.0 + join - 2 * pad - 0.01, 5.0}}, {}, {1.0 - pad, 5.0 + pad}},
        {"a long pause is skipped",
         {{1.0, 2.0}, {2.0 + join + 2 * pad, 5.0}},
         {},
         {1.0 - pad, 2.0 + pad, 2.0 + join + pad, 5.0 + pad}},
        {"cut to the user's clips", {{1.0, 6.0}}, {0.0, 2.0, 5.0}, {1.0 - pad, 2.0, 5.0, 6.0 + pad}},
        {"outside the user's clips", {{6.0, 7.0}}, {0.0, 2.0}, {0.0, 0.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> got = speech_clip_timestamps(c.spans, c.clips, 10.0);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << c.name << " at " << i;
    }
}

// Speech, a silent minute, speech in noise.
std::vector<float> speech_gap_speech() {
    std::vector<float> samples = read_clip("speech.wav");
    samples.resize(samples.size() + 60 * kSampleRate, 0.0f);
    const std::vector<float> second = read_clip("speech_in_noise.wav");
    samples.insert(samples.end(), second.begin(), second.end());
    return samples;
}

TEST(VoiceSkipTest, SegmentsOfAFileWithASilentMinuteStartWhereTheSpeechIs) {
    LUMARO_LOAD_OR_SKIP(m, "mini-multi");
    const std::vector<float> samples = speech_gap_speech();
    const std::vector<SpeechSpan> speech = m->detector.speech_spans(samples);
    const double first_end = static_cast<double>(read_clip("speech.wav").size()) / kSampleRate;
    const double second_start = first_end + 60.0;
    for (const SpeechSpan& sp : speech)
        EXPECT_TRUE(sp.end <= first_end || sp.start >= second_start)
            << "speech heard at " << sp.start << " in the silence";
    ASSERT_GE(speech.size(), 2u);
    ASSERT_GT(speech.back().start, second_start);

    testing_support::TempDir dir;
    write_wav(dir.path() / "gap.wav", samples);
    TranscribeParams p;
    p.language = "en";
    p.voice_detector = &m->detector;
    Result<Transcript> from_file = m->whisper.transcribe_file(dir.path() / "gap.wav", p);
    ASSERT_TRUE(from_file) << from_file.error().message;
    ASSERT_FALSE(from_file->segments.empty());
    const std::vector<double> clips =
        speech_clip_timestamps(speech, {}, static_cast<double>(samples.size()) / kSampleRate);
    bool heard_second = false;
    for (const Segment& s : from_file->segments) {
        bool in_speech = false;
        for (size_t i = 0; i + 1 < clips.size(); i += 2)
            in_speech |= s.start >= clips[i] - 0.01 && s.end <= clips[i + 1] + 0.01;  // 10 ms mel frames
        EXPECT_TRUE(in_speech) << "segment at " << s.start << "-" << s.end << ": \"" << s.text << "\"";
        heard_second |= s.start >= second_start;
    }
    EXPECT_TRUE(heard_second) << "the speech after the minute keeps its own times";

    // The file is heard block by block as ffmpeg decodes it, a buffer whole: the same clips either way.
    std::vector<float> as_written;
    WavTail(dir.path() / "gap.wav").read_new(as_written);
    Result<Transcript> from_buffer = m->whisper.transcribe_samples(as_written, p);
    ASSERT_TRUE(from_buffer) << from_buffer.error().message;
    ASSERT_EQ(from_buffer->segments.size(), from_file->segments.size());
    for (size_t i = 0; i < from_file->segments.size(); ++i) {
        EXPECT_EQ(from_buffer->segments[i].text, from_file->segments[i].text) << i;
        EXPECT_DOUBLE_EQ(from_buffer->segments[i].start, from_file->segments[i].start) << i;
    }

    // Without the detector the minute is decoded too: the skipping is what moved the windows.
    p.voice_detector = nullptr;
    Result<Transcript> all = m->whisper.transcribe_samples(as_written, p);
    ASSERT_TRUE(all) << all.error().message;
    std::vector<double> starts, skipped_starts;
    for (const Segment& s : all->segments) starts.push_back(s.start);
    for (const Segment& s : from_buffer->segments) skipped_starts.push_back(s.start);
    EXPECT_NE(starts, skipped_starts);
}

// Listening without skipping: the model hears everything, and what the detector heard is handed
// over, the same from a file as from its samples.
TEST(VoiceSkipTest, TheDetectorCanListenWithoutSkipping) {
    LUMARO_LOAD_OR_SKIP(m, "mini-multi");
    testing_support::TempDir dir;
    write_wav(dir.path() / "gap.wav", speech_gap_speech());
    std::vector<float> samples;
    WavTail(dir.path() / "gap.wav").read_new(samples);
    TranscribeParams p;
    p.language = "en";
    const Result<Transcript> plain = m->whisper.transcribe_samples(samples, p);
    ASSERT_TRUE(plain) << plain.error().message;

    p.voice_detector = &m->detector;
    p.skip_without_speech = false;
    std::vector<std::vector<float>> heard;
    p.speech_heard = [&](std::span<const float> probabilities) {
        heard.emplace_back(probabilities.begin(), probabilities.end());
    };
    const Result<Transcript> from_file = m->whisper.transcribe_file(dir.path() / "gap.wav", p);
    const Result<Transcript> from_buffer = m->whisper.transcribe_samples(samples, p);
    ASSERT_TRUE(from_file && from_buffer);
    ASSERT_EQ(heard.size(), 2u);
    // The file is heard in ffmpeg's blocks, the buffer whole: batches of other sizes, the same frames.
    const std::vector<float> expected = m->detector.speech_probabilities(samples);
    for (const std::vector<float>& h : heard) {
        ASSERT_EQ(h.size(), expected.size());
        for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], expected[i], 1e-6) << "frame " << i;
    }
    for (const Result<Transcript>* t : {&from_file, &from_buffer}) {
        ASSERT_EQ((*t)->segments.size(), plain->segments.size());
        for (size_t i = 0; i < plain->segments.size(); ++i) {
            EXPECT_EQ((*t)->segments[i].text, plain->segments[i].text);
            EXPECT_EQ((*t)->segments[i].start, plain->segments[i].start);
        }
    }
}

// A recording that opens with a silent minute: the language is told from where the speech starts,
// as if the recording began there.
TEST(VoiceSkipTest, TheLanguageIsHeardWhereTheSpeechStarts) {
    LUMARO_LOAD_OR_SKIP(m, "mini-multi");
    std::vector<float> samples(60 * kSampleRate, 0.0f), speech;
    WavTail(test::fixtures_dir() / "inputs" / "jfk.wav").read_new(speech);
    samples.insert(samples.end(), speech.begin(), speech.end());
    const std::vector<double> clips = speech_clip_timestamps(m->detector.speech_spans(samples), {},
                                                             static_cast<double>(samples.size()) / kSampleRate);
    ASSERT_GT(clips.front(), 60.0);
    const auto detected = [&](std::span<const float> audio, const VoiceDetector* detector) {
        TranscribeParams p;
        p.voice_detector = detector;
        p.sample_len = 1;
        std::string language;
        p.language_detected = [&](const std::string& code) { language = code; };
        EXPECT_TRUE(m->whisper.transcribe_samples(audio, p));
        return language;
    };
    // From the first clip's mel frame on, the same samples.
    const size_t from = static_cast<size_t>(std::nearbyint(clips.front() * 100)) * kHopLength;
    const std::string from_speech = detected(std::span(samples).subspan(from), nullptr);
    EXPECT_EQ(detected(samples, &m->detector), from_speech);
    // The random-weight model takes the silence for another language than this speech.
    EXPECT_NE(detected(samples, nullptr), from_speech);
}

TEST(VoiceSkipTest, AFileWithoutSpeechDecodesNothing) {
    LUMARO_LOAD_OR_SKIP(m, "mini-multi");
    TranscribeParams p;
    p.language = "en";
    p.voice_detector = &m->detector;
    int windows = 0;
    p.progress = [&](int, int) { ++windows; };
    std::vector<float> samples = read_clip("noise.wav");
    const std::vector<float> tones = read_clip("tones.wav");
    samples.insert(samples.end(), tones.begin(), tones.end());
    Result<Transcript> t = m->whisper.transcribe_samples(samples, p);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(t->segments.empty());
    EXPECT_EQ(windows, 0);
}

// Noise well above the energy gate's -45 dBFS: the gate would run the model every step, the
// detector never does; speech still reaches it.
TEST(VoiceSkipTest, LiveSessionsAskTheModelOnlyAboutSpeech) {
    LUMARO_LOAD_OR_SKIP(m, "mini-en");
    const auto hypotheses_for = [&](const std::vector<float>& audio, const VoiceDetector* detector) {
        int hypotheses = 0;
        StreamingParams params;
        params.language = "en";
        params.voice_detector = detector;
        double now = 0.0;
        params.clock = [&now] { return now += 0.05; };
        params.on_hypothesis = [&](double, std::span<const float>, const std::string&, const Transcript&) {
            ++hypotheses;
        };
        StreamingSession session(m->whisper, params);
        for (size_t at = 0; at < audio.size(); at += 4000) {
            session.add_samples(std::span(audio).subspan(at, std::min<size_t>(4000, audio.size() - at)));
            Result<std::optional<LiveUpdate>> u = session.update();
            EXPECT_TRUE(u) << u.error().message;
        }
        EXPECT_TRUE(session.finish());
        return hypotheses;
    };
    std::vector<float> noise;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> n = read_clip("noise.wav");
        noise.insert(noise.end(), n.begin(), n.end());
    }
    EXPECT_GT(hypotheses_for(noise, nullptr), 0);
    EXPECT_EQ(hypotheses_for(noise, &m->detector), 0);
    EXPECT_GT(hypotheses_for(read_clip("speech.wav"), &m->detector), 0);
}

// Noise loud enough for the energy gate: with the detector at hand the loop guard takes its
// verdict, so the text the model makes of the noise is marked as heard without speech.
TEST(VoiceSkipTest, TextOverNoiseIsMarkedByTheDetectorNotByTheLevel) {
    LUMARO_LOAD_OR_SKIP(m, "mini-multi");
    std::vector<float> samples;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> n = read_clip("noise.wav");
        samples.insert(samples.end(), n.begin(), n.end());
    }
    EXPECT_FALSE(find_speech(*default_speech_finder(nullptr), samples).empty());
    EXPECT_TRUE(find_speech(*default_speech_finder(&m->detector), samples).empty());

    const auto marked = [&](const VoiceDetector* detector) {
        TranscribeParams p;
        p.language = "en";
        p.voice_detector = detector;
        p.skip_without_speech = false;
        // The random weights would otherwise call every window of it silent and decode nothing.
        p.no_speech_threshold.reset();
        Result<Transcript> t = m->whisper.transcribe_samples(samples, p);
        EXPECT_TRUE(t) << t.error().message;
        int texts = 0, no_speech = 0;
        for (const Segment& s : t ? t->segments : std::vector<Segment>{}) {
            if (s.text.find_first_not_of(' ') == std::string::npos) continue;
            ++texts;
            if (s.suspect && s.suspect->reason == SuspectReason::no_speech) ++no_speech;
        }
        return std::pair{texts, no_speech};
    };
    const auto [texts, no_speech] = marked(&m->detector);
    ASSERT_GT(texts, 0) << "the model made no text of the noise";
    EXPECT_EQ(no_speech, texts);
    const auto [level_texts, level_no_speech] = marked(nullptr);
    EXPECT_GT(level_texts, 0);
    EXPECT_EQ(level_no_speech, 0);
}

}  // namespace
}  // namespace lumaro::whisper
