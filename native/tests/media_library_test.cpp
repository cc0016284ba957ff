/*
 * Runs the media code against real files in a temporary folder, from parsing a range header to
 * decoding and converting audio. Paths become playable through MediaLibrary::allow, token_for then
 * hands out a token, and later calls work from that token instead of the path. A second
 * MediaLibrary built on the same store and cache plays the part of the next run, which shows what
 * is written to disk and what lives in memory. The waveform and conversion tests at the end send
 * requests through handle with a generated WAV whose length and loudness are known, so results can
 * be checked as numbers.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/opened_files.h"
#include "handler_test_support.h"
#include "lumaro/testing_support.h"
#include "media/byte_range.h"
#include "media/commands.h"
#include "media/media_library.h"
#include "media/waveform.h"

namespace lumaro {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// The first and length fields are compared only for a partial answer, so rows expecting whole or
// unsatisfiable leave them at zero.
struct RangeCase {
    std::string name;
    std::optional<std::string> header;
    uint64_t size;
    RangeAnswer answer;
    uint64_t first = 0;
    uint64_t length = 0;
};

class ByteRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ByteRanges, AnswerAsHttpSays) {
    const RangeCase& c = GetParam();
    const RangeRequest got = read_range(c.header, c.size);
    EXPECT_EQ(got.answer, c.answer);
    if (c.answer == RangeAnswer::partial) {
        EXPECT_EQ(got.range.first, c.first);
        EXPECT_EQ(got.range.length, c.length);
    }
}

// Both ends of a range are inclusive, so 100-199 is 199 - 100 + 1 = 100 bytes, and a suffix of 300
// on 1000 bytes starts at 700. The rows also fix the line between two outcomes: a well-formed
// range that selects no byte is unsatisfiable, while a header that is malformed, reversed, in
// another unit or lists several ranges is ignored and the whole file is answered.
INSTANTIATE_TEST_SUITE_P(
    Headers, ByteRanges,
    ::testing::Values(RangeCase{"none", std::nullopt, 1000, RangeAnswer::whole},
                      RangeCase{"open_ended_from_zero", "bytes=0-", 1000, RangeAnswer::partial, 0, 1000},
                      RangeCase{"open_ended_middle", "bytes=500-", 1000, RangeAnswer::partial, 500, 500},
                      RangeCase{"bounded", "bytes=100-199", 1000, RangeAnswer::partial, 100, 100},
                      RangeCase{"bounded_past_end_clamped", "bytes=900-5000", 1000, RangeAnswer::partial, 900, 100},
                      RangeCase{"last_byte", "bytes=999-999", 1000, RangeAnswer::partial, 999, 1},
                      RangeCase{"suffix", "bytes=-300", 1000, RangeAnswer::partial, 700, 300},
                      RangeCase{"suffix_longer_than_file", "bytes=-3000", 1000, RangeAnswer::partial, 0, 1000},
                      RangeCase{"start_at_end", "bytes=1000-", 1000, RangeAnswer::unsatisfiable},
                      RangeCase{"empty_file", "bytes=0-", 0, RangeAnswer::unsatisfiable},
                      RangeCase{"zero_suffix", "bytes=-0", 1000, RangeAnswer::unsatisfiable},
                      RangeCase{"reversed_ignored", "bytes=500-100", 1000, RangeAnswer::whole},
                      RangeCase{"several_ignored", "bytes=0-1,5-6", 1000, RangeAnswer::whole},
                      RangeCase{"other_unit_ignored", "items=0-5", 1000, RangeAnswer::whole},
                      RangeCase{"sign_ignored", "bytes=+5-", 1000, RangeAnswer::whole},
                      RangeCase{"garbage_ignored", "bytes=a-b", 1000, RangeAnswer::whole},
                      RangeCase{"spaces_allowed", " bytes= 10 - 19 ", 1000, RangeAnswer::partial, 10, 10},
                      RangeCase{"beyond_64_bits_ignored", "bytes=99999999999999999999-", 1000, RangeAnswer::whole}),
    testing_support::row_name<RangeCase>);

// Members are initialised in the order they are declared, so dir has to stay first: the three
// paths are built from it. The data and cache folders are only named here, not created.
struct Library {
    TempDir dir;
    std::filesystem::path store = dir.path() / "data" / "media-files.json";
    std::filesystem::path cache = dir.path() / "cache";
    std::filesystem::path audio = dir.path() / "talk.wav";
    // These bytes merely make the file exist and cannot be decoded as sound; tests that need real
    // audio write over them.
    Library() { write_file(audio, "RIFF....WAVE"); }
};

TEST(MediaLibrary, ServesOnlyWhatWasOpenedByTokensNoOneCanGuess) {
    Library t;
    MediaLibrary media(t.store, t.cache);
    const std::filesystem::path other = t.dir.path() / "secret.wav";
    write_file(other, "x");

    EXPECT_FALSE(media.token_for(t.audio.string()));  // never opened
    media.allow({t.audio.string()});
    auto token = media.token_for(t.audio.string());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->size(), 32u);
    // Asking again within one run gives the same token, so a token already handed out stays good.
    EXPECT_EQ(media.token_for(t.audio.string()).value(), *token);
    EXPECT_EQ(media.resolve(*token), t.audio);

    EXPECT_FALSE(media.token_for(other.string()));
    // resolve accepts tokens and nothing else: a full path, a relative path climbing out of a
    // folder and an empty string all find nothing.
    EXPECT_FALSE(media.resolve(other.string()));
    EXPECT_FALSE(media.resolve("../secret.wav"));
    EXPECT_FALSE(media.resolve(""));

    // Same store, new object: the opened paths are read back from disk, but the tokens are not, so
    // the one from the first library means nothing here.
    MediaLibrary second(t.store, t.cache);
    auto again = second.token_for(t.audio.string());
    ASSERT_TRUE(again) << "the opened set outlives the run";
    EXPECT_NE(*again, *token) << "tokens are made anew in each run";
    EXPECT_FALSE(second.resolve(*token));
}

// A file opened through the dialog is asked for by the path another part of the app spelt.
TEST(MediaLibrary, AnotherSpellingOfAnOpenedPathIsTheSameFile) {
    Library t;
    MediaLibrary media(t.store, t.cache);
    // Neither "sub" here nor "other" below exists on disk, so the dots have to be folded away
    // without walking through those folders.
    media.allow({(t.dir.path() / "sub" / ".." / "talk.wav").string()});
    const std::string odd = (t.dir.path() / "." / "other" / ".." / "talk.wav").string();
    auto token = media.token_for(odd);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(media.token_for(t.audio.string()).value(), *token);
    EXPECT_EQ(media.resolve(*token), t.audio);
    // Folding the dots must not widen what is allowed: this path lands in the same folder, but on
    // a file that was never opened.
    EXPECT_FALSE(media.token_for((t.dir.path() / "sub" / ".." / "secret.wav").string()));
    media.forget(odd);
    EXPECT_FALSE(media.token_for(t.audio.string())) << "forgotten under either spelling";
}

TEST(MediaLibrary, AFileGoneSinceIsNotOffered) {
    Library t;
    MediaLibrary media(t.store, t.cache);
    media.allow({t.audio.string()});
    // The file goes after it was allowed, so its path is still in the opened set and the error
    // must come from looking at the disk.
    std::filesystem::remove(t.audio);
    auto token = media.token_for(t.audio.string());
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message.find("no longer there"), std::string::npos);
}

TEST(MediaLibrary, ForgettingRemovesTheFileItsTokenAndItsConvertedCopy) {
    Library t;
    MediaLibrary media(t.store, t.cache);
    media.allow({t.audio.string()});
    const std::string token = media.token_for(t.audio.string()).value();
    const std::filesystem::path copy = media.conversion_target(token).value();
    ASSERT_EQ(copy.parent_path(), t.cache);
    // The test stands in for the converter: it makes the folder, writes the copy, and then
    // use_converted switches the token over to it.
    std::filesystem::create_directories(t.cache);
    write_file(copy, "converted");
    media.use_converted(token);
    EXPECT_EQ(media.resolve(token), copy);
    // The token keeps its link to the original even while it resolves to the copy.
    EXPECT_EQ(media.source_of(token), t.audio);

    // The token differs in this run, so the earlier copy has to be found by something that stays
    // the same between runs.
    MediaLibrary next_run(t.store, t.cache);
    const std::string later = next_run.token_for(t.audio.string()).value();
    EXPECT_EQ(next_run.resolve(later), copy) << "a copy made earlier is found again";

    media.forget(t.audio.string());
    EXPECT_FALSE(media.resolve(token));
    EXPECT_FALSE(std::filesystem::exists(copy));
    // A library built after the forgetting reads the store afresh, which shows that the removal
    // reached the disk and not just the first object.
    EXPECT_FALSE(MediaLibrary(t.store, t.cache).token_for(t.audio.string()));
}

TEST(MediaLibrary, ARecordingIsKeptAsAFileOfItsOwnUntilForgotten) {
    Library t;
    MediaLibrary media(t.store, t.cache);
    write_file(t.audio, "first take");
    auto kept = media.keep_recording(t.audio);
    ASSERT_TRUE(kept) << kept.error().message;
    // Overwriting the source between the two calls shows that the first recording is a separate
    // file: it must still read "first take" below.
    write_file(t.audio, "second take");
    auto second = media.keep_recording(t.audio);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(*kept, *second);
    // Recordings live beside the store file, here in data/recordings, not in the cache.
    EXPECT_EQ(std::filesystem::path(*kept).parent_path(), t.store.parent_path() / "recordings");
    EXPECT_EQ(testing_support::read_file(*kept), "first take");
    EXPECT_TRUE(media.token_for(*kept));

    media.forget(*kept);
    EXPECT_FALSE(std::filesystem::exists(*kept));
    EXPECT_TRUE(std::filesystem::exists(*second));
    // A file of the user's own is never deleted by forgetting it.
    media.allow({t.audio.string()});
    media.forget(t.audio.string());
    EXPECT_TRUE(std::filesystem::exists(t.audio));
}

TEST(MediaLibrary, FilesOpenedFromOutsideAndByTheDialogArePlayable) {
    Library t;
    MediaLibrary media(t.store, t.cache);
    testing_support::RecordedEvents page;
    OpenedFiles opened(page, &media);
    // The test never calls allow itself, so a token can exist only if deliver passed the path on
    // to the library it was given.
    opened.deliver({t.audio.string()});
    EXPECT_TRUE(media.token_for(t.audio.string()));
}

// A WAV of 16-bit mono samples.
std::string wav_bytes(const std::vector<int16_t>& samples, uint32_t rate) {
    std::string out;
    // WAV numbers are little-endian, so the lowest byte goes first: 16000, or 0x3E80, is written
    // as 80 3E 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    const auto data = static_cast<uint32_t>(samples.size() * 2);
    out += "RIFF";
    // The RIFF size leaves out its own first eight bytes: 44 header bytes less 8 is 36, plus the
    // samples. For 32000 samples that is 36 + 64000 = 64036.
    u32(36 + data);
    out += "WAVEfmt ";
    // The format block is 16 bytes long: PCM, one channel, the sample rate, bytes per second,
    // bytes per sample frame and bits per sample. Changing the channels or the sample width means
    // changing the derived values with them.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    // The cast keeps the two's complement bits, so -1 becomes 0xFFFF and is written as FF FF.
    for (int16_t s : samples) u16(static_cast<uint16_t>(s));
    return out;
}

TEST(Waveform, PeaksSplitAcrossReadsAndTheLastPartialStepCount) {
    PeakAccumulator peaks;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < kSamplesPerFinePeak + 3; ++i) {
        // One full step plus three samples gives two peaks. The first is 16384 / 32768 = 0.5, from
        // a negative sample, so size counts and not sign; the second is 8192 / 32768 = 0.25, from
        // the short last step.
        const int16_t sample = i == 5 ? -16384 : (i == kSamplesPerFinePeak + 1 ? 8192 : 0);
        bytes.push_back(static_cast<unsigned char>(static_cast<uint16_t>(sample) & 0xff));
        bytes.push_back(static_cast<unsigned char>(static_cast<uint16_t>(sample) >> 8));
    }
    // An odd split puts a sample's two bytes in different reads.
    peaks.add(bytes.data(), 11);
    // Eleven bytes are five whole samples and the low byte of sample 5, the very one holding the
    // first peak. If the odd byte were dropped, every later sample would be paired wrongly.
    peaks.add(bytes.data() + 11, bytes.size() - 11);
    const std::vector<float> fine = peaks.finish();
    ASSERT_EQ(fine.size(), 2u);
    EXPECT_FLOAT_EQ(fine[0], 0.5f);
    EXPECT_FLOAT_EQ(fine[1], 0.25f);
}

TEST(Waveform, BucketsTakeTheLoudestOfTheirSpan) {
    const std::vector<float> fine{0.1f, 0.9f, 0.2f, 0.3f, 0.0f, 0.4f};
    // Six values in three buckets go in pairs: (0.1, 0.9), (0.2, 0.3) and (0.0, 0.4). The expected
    // doubles are written as float literals because widening a float is exact, which lets them be
    // compared for equality.
    EXPECT_EQ(bucket_peaks(fine, 3), (std::vector<double>{0.9f, 0.3f, 0.4f}));
    EXPECT_EQ(bucket_peaks(fine, 1), (std::vector<double>{0.9f}));
    // With more buckets than values, neighbours share one: bucket 2 of 12 falls at 2 * 6 / 12 = 1,
    // the value 0.9.
    const std::vector<double> wide = bucket_peaks(fine, 12);
    ASSERT_EQ(wide.size(), 12u);
    EXPECT_FLOAT_EQ(wide[2], 0.9f);
    // No peaks at all still gives the number of buckets asked for, filled with zeros.
    EXPECT_EQ(bucket_peaks({}, 4), (std::vector<double>(4, 0.0)));
}

// One second of silence, then one of a loud tone, at 16 kHz.
std::vector<int16_t> silence_then_tone() {
    std::vector<int16_t> samples(32000, 0);
    for (size_t i = 16000; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(24000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    return samples;
}

// The media commands' services over a library holding a WAV of silence then a tone.
struct MediaApp {
    Library t;
    MediaLibrary media{t.store, t.cache};
    const ScriptPaths none;
    RecordingState recording{none};
    testing_support::NoTranscriber no_transcriber;
    testing_support::RecordedEvents events;
    AppServices app{recording, no_transcriber, none, events};
    MediaApp() {
        // The real WAV replaces the placeholder before the path is allowed and before anything
        // decodes it.
        write_file(t.audio, wav_bytes(silence_then_tone(), 16000));
        media.allow({t.audio.string()});
        app.media = &media;
    }
};

TEST(Waveform, TheCommandDecodesTheFileOnceThroughFfmpeg) {
    MediaApp m;
    Library& t = m.t;
    MediaLibrary& media = m.media;
    AppServices& app = m.app;

    auto source = handle(app, OpenMediaRequest{t.audio.string()});
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(source->url, "lumaro://localhost/media/" + source->token);
    EXPECT_EQ(media_token_of_path("/media/" + source->token), source->token);
    EXPECT_EQ(media_token_of_path("/index.html"), "");

    // Four buckets over two seconds are half a second each, so the first two cover the silence and
    // the last two the tone, whose peak is 24000 / 32768, about 0.73.
    auto waveform = handle(app, MediaWaveformRequest{source->token, 4});
    ASSERT_TRUE(waveform) << waveform.error().message;
    EXPECT_NEAR(waveform->duration, 2.0, 0.02);
    ASSERT_EQ(waveform->peaks.size(), 4u);
    EXPECT_LT(waveform->peaks[0], 0.01);
    EXPECT_LT(waveform->peaks[1], 0.01);
    EXPECT_NEAR(waveform->peaks[2], 24000.0 / 32768, 0.05);
    EXPECT_NEAR(waveform->peaks[3], 24000.0 / 32768, 0.05);

    // Kept: the file is not read again.
    std::filesystem::remove(t.audio);
    // Asking for two buckets instead of four shows that finer peaks were kept, not the earlier
    // answer, and that they can be divided anew without the file.
    auto again = handle(app, MediaWaveformRequest{source->token, 2});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->peaks.size(), 2u);

    // An unknown token and a request for zero buckets are both refused.
    EXPECT_FALSE(handle(app, MediaWaveformRequest{"nothing-of-ours", 4}));
    EXPECT_FALSE(handle(app, MediaWaveformRequest{source->token, 0}));
}

TEST(Waveform, AFileFfmpegCannotReadSaysSo) {
    Library t;
    write_file(t.audio, "this is not audio at all");
    auto peaks = decode_fine_peaks(t.audio);
    ASSERT_FALSE(peaks);
    // The error names the file, so whoever reads it can tell which one could not be decoded.
    EXPECT_NE(peaks.error().message.find("talk.wav"), std::string::npos) << peaks.error().message;
}

TEST(Conversion, AFileBecomesAnOggCopyWithProgressAndIsServedInstead) {
    MediaApp m;
    MediaLibrary& media = m.media;
    AppServices& app = m.app;
    const testing_support::RecordedEvents& events = m.events;
    const std::string token = handle(app, OpenMediaRequest{m.t.audio.string()}).value().token;

    auto converted = handle(app, ConvertMediaRequest{token});
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_TRUE(converted->converted);
    const auto served = media.resolve(token).value();
    EXPECT_EQ(testing_support::read_file(served).substr(0, 4), "OggS");
    // The events are read without waiting, so the command must have sent its last one before it
    // returns.
    const auto sent = events.sent();
    // How many progress events come between is left open; only the first state, the last state and
    // the total, in seconds, are fixed.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(sent.front().detail_json)["state"], "running");
    const auto last = nlohmann::json::parse(sent.back().detail_json);
    EXPECT_EQ(last["state"], "done");
    EXPECT_NEAR(last["total"].get<double>(), 2.0, 0.05);
}

}  // namespace
}  // namespace lumaro
