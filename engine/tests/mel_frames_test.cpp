// The chunked spectrogram (MelStream into a MelSpool) against the whole-file one: the same bits for
// every frame wherever the blocks happen to end, and through transcribe() the same tokens.
#include "mel_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

#include "audio.h"
#include "fixtures.h"
#include "lumaro/base/child_process.h"
#include "lumaro/whisper.h"
#include "lumaro/testing_support.h"
#include "mel.h"
#include "model.h"
#include "npy.h"
#include "tokenizer.h"
#include "transcribe.h"

namespace lumaro::whisper {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A signal with speech-like variety and exact zeros in places (the silent-frame shortcut).
std::vector<float> varied_signal(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        s[i] = (i / 700) % 5 == 3
                   ? 0.0f
                   : static_cast<float>(0.3 * std::sin(0.05 * t + 1e-5 * t * t) + 0.01 * std::cos(2.9 * t));
    }
    return s;
}

// The frames of a MelStream fed `block` samples at a time, read back as a whole-file Mel.
Mel chunked_mel(std::span<const float> audio, int n_mels, int padding, size_t block, size_t memory_frames,
                const fs::path& folder, bool* spilled = nullptr) {
    MelSpool spool(n_mels, memory_frames, folder);
    MelStream stream(n_mels, padding, 2, [&](const float* f, size_t count) { spool.append(f, count); });
    for (size_t at = 0; at < audio.size(); at += block)
        stream.push(audio.subspan(at, std::min(block, audio.size() - at)));
    stream.finish();
    spool.finish(stream.max());
    if (spilled != nullptr) *spilled = spool.in_file();
    Mel mel;
    mel.n_mels = spool.n_mels();
    mel.n_frames = spool.n_frames();
    mel.data.assign(static_cast<size_t>(mel.n_mels) * static_cast<size_t>(mel.n_frames), 0.0f);
    // Read back in uneven pieces, as windows and seeks do.
    for (int32_t begin = 0, step = 1; begin < mel.n_frames; begin += step, step = step * 3 + 1) {
        const int32_t count = std::min(step, mel.n_frames - begin);
        std::vector<float> part(static_cast<size_t>(mel.n_mels) * static_cast<size_t>(count));
        spool.read(begin, count, part.data(), static_cast<size_t>(count));
        for (int m = 0; m < mel.n_mels; ++m)
            std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(m) * count, count,
                        mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.n_frames + begin);
    }
    return mel;
}

void expect_same_bits(const Mel& got, const Mel& want) {
    ASSERT_EQ(got.n_mels, want.n_mels);
    ASSERT_EQ(got.n_frames, want.n_frames);
    ASSERT_EQ(got.data.size(), want.data.size());
    for (size_t i = 0; i < want.data.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got.data[i], &want.data[i], sizeof(float)), 0)
            << "bin " << i / static_cast<size_t>(want.n_frames) << ", frame " << i % static_cast<size_t>(want.n_frames)
            << ": " << got.data[i] << " vs " << want.data[i];
    }
}

// Block sizes that end blocks inside a frame, on a hop, on the reflection's reach (201 samples)
// and just past it, and far apart.
const size_t kBlocks[] = {1, 7, 159, 160, 161, 200, 201, 202, 399, 400, 401, 4801, 160000};

// Short signals fold the reflection more than once; without padding the end reflects audio too.
TEST(MelStream, EqualsTheWholeFileMelForEveryLengthAndBlock) {
    TempDir dir;
    for (const size_t length : {0, 1, 150, 201, 202, 250, 399, 400, 401, 1000, 16000}) {
        const std::vector<float> audio = varied_signal(length);
        for (const int padding : {0, 1, 160, kNSamples}) {
            const Mel want = log_mel_spectrogram(audio, 80, padding);
            for (const size_t block : kBlocks) {
                SCOPED_TRACE("length " + std::to_string(length) + ", padding " + std::to_string(padding) + ", block " +
                             std::to_string(block));
                expect_same_bits(chunked_mel(audio, 80, padding, block, 1000, dir.path()), want);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(MelStream, HoldsOnlyTheSamplesItStillNeeds) {
    const std::vector<float> audio = varied_signal(10 * kSampleRate);
    size_t frames = 0;
    MelStream stream(80, kNSamples, 1, [&](const float*, size_t count) { frames += count; });
    for (size_t at = 0; at < audio.size(); at += 1000) {
        stream.push(std::span(audio).subspan(at, 1000));
        // Every frame whose samples have all come is out.
        EXPECT_EQ(stream.frames_done(), static_cast<int64_t>((at + 1000 - kNFft / 2) / kHopLength + 1));
    }
    stream.finish();
    EXPECT_EQ(frames, audio.size() / kHopLength + kNFrames);
    EXPECT_THROW(stream.push(audio), std::logic_error);
}

class FixtureChunkedMel : public testing::TestWithParam<std::string> {};

TEST_P(FixtureChunkedMel, EqualsTheWholeFileMelInMemoryAndInAFile) {
    LUMARO_REQUIRE_FIXTURES();
    const std::vector<float> audio = load_audio(test::fixtures_dir() / "inputs" / (GetParam() + ".wav"));
    const Mel want = log_mel_spectrogram(audio, 80, kNSamples);
    TempDir dir;
    for (const size_t block : kBlocks) {
        for (const size_t memory_frames : {size_t{0}, size_t{1} << 30}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", memory frames " + std::to_string(memory_frames));
            bool spilled = false;
            expect_same_bits(chunked_mel(audio, 80, kNSamples, block, memory_frames, dir.path(), &spilled), want);
            EXPECT_EQ(spilled, memory_frames == 0);
            if (HasFatalFailure()) return;
        }
    }
    // The spool's file is unlinked from the start: nothing is left behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureChunkedMel, testing::Values("jfk", "espeak_en_a", "long_a"));

TEST(FixtureChunkedMel, MatchesTheReferenceWholeFileMel) {
    LUMARO_REQUIRE_FIXTURES();
    const std::vector<float> audio = load_audio(test::fixtures_dir() / "inputs" / "long_a.wav");
    const test::NpyArray expected = test::load_npy(test::fixtures_dir() / "mel" / "long_a.mel80_full.npy");
    TempDir dir;
    const Mel got = chunked_mel(audio, 80, kNSamples, 4801, 0, dir.path());
    ASSERT_EQ(expected.shape, (std::vector<int64_t>{got.n_mels, got.n_frames}));
    float worst = 0.0f;
    for (size_t i = 0; i < got.data.size(); ++i) worst = std::max(worst, std::abs(got.data[i] - expected.values[i]));
    EXPECT_LE(worst, 2e-4f);  // the tolerance for a mel computed from the audio file
}

TEST(MelSpool, RefusesMisuseAndNamesTheFolderItCannotUse) {
    MelSpool spool(80, 4, "/nonexistent/folder");
    const std::vector<float> frames(80 * 3, -2.0f);
    spool.append(frames.data(), 3);
    std::vector<float> out(80);
    EXPECT_THROW(spool.read(0, 1, out.data(), 1), std::logic_error);  // not finished
    try {
        spool.append(frames.data(), 3);  // past the memory: a file is needed
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/folder"), std::string::npos) << e.what();
    }
    spool.finish(0.0f);
    EXPECT_THROW(spool.read(2, 2, out.data(), 2), std::out_of_range);
    spool.read(2, 1, out.data(), 1);
    EXPECT_EQ(out[0], 0.5f);  // (-2 + 4) / 4, above the floor of -8
}

// A TMPDIR that cannot be used (gone, say) is passed over for /var/tmp or /tmp.
TEST(MelSpool, PassesOverAnUnusableTmpdir) {
    const char* old = std::getenv("TMPDIR");
    const std::string restore = old != nullptr ? old : "";
    ::setenv("TMPDIR", "/nonexistent/tmp", 1);
    const std::vector<fs::path> folders = temporary_folders();
    MelSpool spool(2, 0);
    const float frames[] = {1.0f, -9.0f, 3.0f, 4.0f};
    spool.append(frames, 2);
    if (old != nullptr)
        ::setenv("TMPDIR", restore.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(folders.front(), "/nonexistent/tmp");
    EXPECT_TRUE(spool.in_file());
    spool.finish(4.0f);
    float out[4];
    spool.read(0, 2, out, 2);  // bin by bin; -9 is floored at 4 - 8
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1.25f, 1.75f, 0.0f, 2.0f}));
}

// The same tokens, times and words from the whole-file mel and from spooled frames read back
// from a file, over several windows (long_a is 49 s) with word timings and the hallucination rules.
TEST(FixtureChunkedMel, TranscribesTheSameAsTheWholeFileMel) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    const std::vector<float> audio = load_audio(test::fixtures_dir() / "inputs" / "long_a.wav");
    const Mel whole = log_mel_spectrogram(audio, 80, kNSamples);
    TempDir dir;
    MelSpool spool(80, 0, dir.path());
    MelStream stream(80, kNSamples, 2, [&](const float* f, size_t count) { spool.append(f, count); });
    for (size_t at = 0; at < audio.size(); at += 12345)
        stream.push(std::span(audio).subspan(at, std::min<size_t>(12345, audio.size() - at)));
    stream.finish();
    spool.finish(stream.max());
    ASSERT_TRUE(spool.in_file());

    for (const bool words : {false, true}) {
        SCOPED_TRACE(words ? "word timestamps" : "plain");
        TranscribeParams params;
        params.word_timestamps = words;
        if (words) params.hallucination_silence_threshold = 1.0;
        ThreadPool pool(2);
        RunState state(model.dims());
        const Transcript want = transcribe(model, tk, whole, params, state, pool);
        const Transcript got = transcribe(model, tk, spool, params, state, pool);
        ASSERT_FALSE(want.segments.empty());
        EXPECT_EQ(got.language, want.language);
        EXPECT_EQ(got.text, want.text);
        ASSERT_EQ(got.segments.size(), want.segments.size());
        for (size_t i = 0; i < want.segments.size(); ++i) {
            const Segment &g = got.segments[i], &w = want.segments[i];
            EXPECT_EQ(g.tokens, w.tokens) << "segment " << i;
            EXPECT_EQ(g.seek, w.seek) << "segment " << i;
            EXPECT_EQ(g.start, w.start) << "segment " << i;
            EXPECT_EQ(g.end, w.end) << "segment " << i;
            ASSERT_EQ(g.words.size(), w.words.size()) << "segment " << i;
            for (size_t k = 0; k < w.words.size(); ++k) {
                EXPECT_EQ(g.words[k].word, w.words[k].word);
                EXPECT_EQ(g.words[k].start, w.words[k].start);
                EXPECT_EQ(g.words[k].end, w.words[k].end);
            }
        }
    }
}

Whisper load_mini_multi() {
    LoadParams load;
    load.vocabulary_dir = test::assets_dir();
    load.allow_download = false;
    Result<Whisper> w = Whisper::load(test::checkpoint_path("mini-multi"), load);
    if (!w) throw std::runtime_error(w.error().message);
    return std::move(*w);
}

// From the file (decoded in blocks, chunked mel) and from its samples (whole-file mel): one result.
TEST(FixtureChunkedMel, TranscribeFileEqualsTranscribeSamples) {
    LUMARO_REQUIRE_FIXTURES();
    Whisper whisper = load_mini_multi();
    for (const char* input : {"jfk", "long_a"}) {
        SCOPED_TRACE(input);
        const fs::path file = test::fixtures_dir() / "inputs" / (std::string(input) + ".wav");
        TranscribeParams params;
        params.word_timestamps = true;
        const Result<Transcript> want = whisper.transcribe_samples(load_audio(file), params);
        const Result<Transcript> got = whisper.transcribe_file(file, params);
        ASSERT_TRUE(want && got) << (want ? got.error().message : want.error().message);
        EXPECT_EQ(got->text, want->text);
        ASSERT_EQ(got->segments.size(), want->segments.size());
        for (size_t i = 0; i < want->segments.size(); ++i) {
            EXPECT_EQ(got->segments[i].tokens, want->segments[i].tokens) << "segment " << i;
            EXPECT_EQ(got->segments[i].end, want->segments[i].end) << "segment " << i;
        }
    }
}

// A recording past ten minutes keeps its frames in an unlinked file in $TMPDIR, not in memory.
TEST(FixtureChunkedMel, ALongRecordingSpoolsToAnUnlinkedFileInTheTemporaryFolder) {
    LUMARO_REQUIRE_FIXTURES();
    TempDir dir;
    const fs::path audio = dir.path() / "eleven-minutes.wav";
    const auto made =
        base::run_process({"ffmpeg", "-v", "error", "-nostdin", "-stream_loop", "59", "-i",
                           (test::fixtures_dir() / "inputs" / "jfk.wav").string(), "-c", "copy", audio.string()});
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error().message);
    const fs::path spool_dir = dir.path() / "tmp";
    fs::create_directories(spool_dir);
    const char* old = std::getenv("TMPDIR");
    const std::string restore = old != nullptr ? old : "";
    ::setenv("TMPDIR", spool_dir.c_str(), 1);

    Whisper whisper = load_mini_multi();
    std::atomic<bool> cancel{false};
    std::set<std::string> spool_files;  // seen at every segment of the first window
    TranscribeParams params;
    params.language = "en";
    params.cancel = &cancel;
    params.segment_ready = [&](const Segment&) {
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (!ec && target.starts_with(spool_dir.string())) spool_files.insert(target);
        }
        cancel.store(true);  // the first window is enough
    };
    const Result<Transcript> t = whisper.transcribe_file(audio, params);
    if (old != nullptr)
        ::setenv("TMPDIR", restore.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, ErrorCode::cancelled);
    ASSERT_EQ(spool_files.size(), 1u);
    EXPECT_TRUE(spool_files.begin()->ends_with("(deleted)")) << *spool_files.begin();
    EXPECT_TRUE(fs::is_empty(spool_dir));
}

}  // namespace
}  // namespace lumaro::whisper
