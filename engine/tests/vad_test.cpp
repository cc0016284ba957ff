// The voice detector against ONNX Runtime on the same audio (tests/vad/make_reference.mjs wrote the
// reference), the ONNX reader on broken files, and how probabilities become spans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel_paths.h"
#include "lumaro/testing_support.h"
#include "onnx_reader.h"
#include "vad.h"
#include "wav_tail.h"

namespace lumaro::whisper {
namespace {

// Loads the detector from the ONNX file at LUMARO_VAD_MODEL and holds its per-frame probabilities,
// for whole clips and for a stream fed in blocks, to stored values or to each other. The tests
// that need the model open with a macro around detector_or_skip, which ends the test early when no
// detector came back. The refusal tests need no model: they build small byte strings and check the
// text of the error. The span tests skip audio altogether and hand made-up probabilities to
// speech_spans_of.
const std::filesystem::path kReferenceDir = std::filesystem::path(LUMARO_ENGINE_TESTS_DIR) / "vad";

// The set-up fetches the model; CI runs it, so there a missing model fails.
std::optional<VoiceDetector> detector_or_skip() {
    const std::filesystem::path model(LUMARO_VAD_MODEL);
    if (!std::filesystem::exists(model)) {
        if (std::getenv("CI") != nullptr) ADD_FAILURE() << model << " is missing: scripts/setup.sh fetches it";
        // An empty result without a recorded failure means "skip"; the macro below tells the two
        // apart by asking whether a failure was added.
        return std::nullopt;
    }
    Result<VoiceDetector> d = VoiceDetector::load(model);
    if (!d) {
        ADD_FAILURE() << d.error().message;
        return std::nullopt;
    }
    return std::move(*d);
}

// A macro and not a function, since both return and GTEST_SKIP must leave the test body itself;
// inside a helper they would leave just the helper. LUMARO_VAD_MODEL has to be a string literal
// here, as it is joined to the text after it.
#define LUMARO_DETECTOR_OR_SKIP(name)                                                \
    std::optional<VoiceDetector> name = detector_or_skip();                          \
    if (!name) {                                                                     \
        if (HasFailure()) return;                                                    \
        GTEST_SKIP() << LUMARO_VAD_MODEL " not found (scripts/setup.sh fetches it)"; \
    }

std::vector<float> read_clip(const std::string& file) {
    std::vector<float> samples;
    // One read takes the whole clip, because the file is complete and no longer growing. A clip
    // that is absent throws WavTailError from the constructor, which fails the test.
    WavTail(kReferenceDir / file).read_new(samples);
    return samples;
}

nlohmann::json reference() {
    std::ifstream in(kReferenceDir / "reference.json");
    return nlohmann::json::parse(in);
}

TEST(VoiceDetectorTest, ProbabilitiesMatchOnnxRuntimeOnEveryKernelPath) {
    LUMARO_DETECTOR_OR_SKIP(vad);
    const nlohmann::json ref = reference();
    // Guards the loops below: with an empty clip list they would compare nothing and pass.
    ASSERT_GE(ref["clips"].size(), 5u);
    for (kernels::Path path : test::kAllPaths) {
        if (!test::cpu_can_run(path)) continue;  // the widest path this CPU has is still run
        // Lives for one turn of the loop, so each path is left before the next is entered. The
        // detector was loaded once, before any path was chosen, and serves them all.
        test::ScopedKernelPath scoped(path);
        for (const nlohmann::json& clip : ref["clips"]) {
            const std::string file = clip["file"];
            const std::vector<float> expected = clip["probabilities"].get<std::vector<float>>();
            const std::vector<float> samples = read_clip(file);
            const std::vector<float> got = vad->speech_probabilities(samples);
            ASSERT_EQ(got.size(), expected.size()) << file;
            // Keeps the largest difference of the clip, so a drifting clip gives one message
            // instead of one for each frame.
            double worst = 0.0;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - expected[i]));
            EXPECT_LE(worst, 1e-4) << file << " on " << kernels::path_name(path);
        }
    }
}

// The reference holds speech and things that are not: the detector must tell them apart, or
// matching it would prove nothing.
TEST(VoiceDetectorTest, ReferenceSeparatesSpeechFromNoiseMusicAndSilence) {
    LUMARO_DETECTOR_OR_SKIP(vad);
    for (const nlohmann::json& clip : reference()["clips"]) {
        const std::string file = clip["file"];
        const std::vector<SpeechSpan> spans = vad->speech_spans(read_clip(file));
        if (file.starts_with("speech")) {
            ASSERT_FALSE(spans.empty()) << file;
            EXPECT_GT(spans.front().start, 0.2) << file << ": it opens with silence";
        } else {
            // The streamed text is evaluated only when the check fails, that is when spans has an
            // element, so front() is not reached on an empty vector.
            EXPECT_TRUE(spans.empty()) << file << " has " << spans.size() << " spans, the first at "
                                       << spans.front().start;
        }
    }
}

TEST(VoiceDetectorTest, BlocksOfAnySizeGiveTheSameFramesAsTheWholeBuffer) {
    LUMARO_DETECTOR_OR_SKIP(vad);
    const std::vector<float> samples = read_clip("speech.wav");
    const std::vector<float> whole = vad->speech_probabilities(samples);
    VoiceStream stream(*vad);
    std::vector<float> pieces;
    size_t at = 0, block = 1;
    while (at < samples.size()) {
        // Cuts the last block to what is left, so subspan stays inside the buffer.
        const size_t n = std::min(block, samples.size() - at);
        for (float p : stream.push(std::span<const float>(samples).subspan(at, n))) pieces.push_back(p);
        at += n;
        block = block * 3 + 7;  // 1, 10, 37, ... crossing frame edges everywhere
    }
    // Frames that finish hands back belong to the result too: the size check compares push and
    // finish together with the whole-buffer run.
    for (float p : stream.finish()) pieces.push_back(p);
    // Batches of other sizes round differently, by far less than a lost context or state would move.
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(pieces[i], whole[i], 1e-6) << "frame " << i;
}

TEST(VoiceDetectorTest, AFileThatIsNotTheModelIsRefusedWithItsName) {
    testing_support::TempDir dir;
    // The unnamed stream is closed at the end of its statement, so the bytes are on disk before
    // the returned path is loaded.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    struct Case {
        std::string name, bytes, says;
    };
    // The explicit lengths matter: built from the bare literal, the string for other.onnx would
    // stop at its zero byte and be one byte long instead of two.
    const Case cases[] = {
        {"empty.onnx", "", "no graph"},
        {"cut.onnx", std::string("\x3a\x40\x0a", 3), "past the end"},           // graph of 64 bytes, 1 there
        {"varint.onnx", std::string("\x3a\x02\x0a\xff", 4), "varint cut off"},  // node length never ends
        {"wire.onnx", std::string("\x3b", 1), "wire type 3"},
        {"other.onnx", std::string("\x3a\x00", 2), "no 16 kHz Fourier basis"},  // an empty graph
    };
    for (const Case& c : cases) {
        Result<VoiceDetector> d = VoiceDetector::load(write(c.name, c.bytes));
        ASSERT_FALSE(d) << c.name;
        EXPECT_EQ(d.error().code, ErrorCode::model);
        EXPECT_NE(d.error().message.find(c.name), std::string::npos) << d.error().message;
        EXPECT_NE(d.error().message.find(c.says), std::string::npos) << d.error().message;
    }
    Result<VoiceDetector> missing = VoiceDetector::load(dir.path() / "absent.onnx");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("absent.onnx"), std::string::npos);
}

TEST(VoiceDetectorTest, ATensorWhoseBytesDisagreeWithItsShapeIsRefused) {
    // TensorProto: dims 2, 3 (six floats), data_type float, raw_data of 8 bytes.
    std::string tensor = std::string("\x08\x02\x08\x03\x10\x01\x42\x01w\x4a\x08", 11) + std::string(8, '\0');
    // Each layer is wrapped in the next with its length as a single char, which is a valid
    // protobuf varint only below 128. The lengths are 19 for the tensor, 28 for the attribute, 40
    // for the node and 42 for the graph; a larger payload would need longer varints.
    std::string attribute = std::string("\x0a\x05value\x2a", 8) + char(tensor.size()) + tensor;
    // The literal is split before "Constant" because C is a hex digit: written in one piece, the
    // escape would swallow it.
    std::string node = std::string(
                           "\x22\x08"
                           "Constant\x2a",
                           11) +
                       char(attribute.size()) + attribute;
    std::string graph = std::string("\x0a", 1) + char(node.size()) + node;
    std::string model = std::string("\x3a", 1) + char(graph.size()) + graph;
    const auto bytes = std::as_bytes(std::span<const char>(model.data(), model.size()));
    try {
        read_onnx(bytes);
        FAIL() << "read";
    } catch (const OnnxError& e) {
        // Six floats of 4 bytes need 24. Looking for both numbers keeps an OnnxError raised for
        // some other reason from passing.
        EXPECT_NE(std::string(e.what()).find("holds 8 bytes; its shape needs 24"), std::string::npos) << e.what();
    }
}

// Spells out runs of equal probability: {{0.1f, 10}, {0.9f, 20}} becomes 30 values, ten low and
// then twenty high.
std::vector<float> frames(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> out;
    for (auto [p, n] : runs) out.insert(out.end(), static_cast<size_t>(n), p);
    return out;
}

TEST(SpeechSpansTest, HysteresisShortBurstsPausesAndPadding) {
    const double f = kVadFrameSeconds;
    SpeechOptions o;
    // Without padding the expected edges fall exactly on frame edges, so the table can be written
    // in multiples of f.
    o.pad_seconds = 0.0;
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::vector<SpeechSpan> expected;
    };
    const Case cases[] = {
        {"silence", frames({{0.1f, 50}}), {}},
        {"one span", frames({{0.1f, 10}, {0.9f, 20}, {0.1f, 10}}), {{10 * f, 30 * f}}},
        // Between release and threshold speech goes on, but never starts.
        {"held by hysteresis", frames({{0.4f, 10}, {0.9f, 10}, {0.4f, 10}, {0.1f, 10}}), {{10 * f, 30 * f}}},
        {"burst too short", frames({{0.1f, 10}, {0.9f, 5}, {0.1f, 10}}), {}},
        // Two frames (64 ms) of quiet are shorter than min_silence (100 ms): one span.
        {"short pause bridged", frames({{0.9f, 10}, {0.1f, 2}, {0.9f, 10}, {0.1f, 10}}), {{0, 22 * f}}},
        {"long pause splits", frames({{0.9f, 10}, {0.1f, 10}, {0.9f, 10}}), {{0, 10 * f}, {20 * f, 30 * f}}},
    };
    for (const Case& c : cases) {
        const std::vector<SpeechSpan> got = speech_spans_of(c.probabilities, c.probabilities.size() * f, o);
        // Stops at a wrong count, since the loop below indexes expected by the size of got.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9) << c.name;
            EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9) << c.name;
        }
    }
    // Padding widens spans within the audio and joins those it makes touch.
    o.pad_seconds = 0.2;
    // With frames of 32 ms the spans are 0 to 0.32 s and 0.64 to 0.96 s. Padding by 0.2 s makes
    // them -0.2 to 0.52 and 0.44 to 1.16, which overlap, so they become one span, cut to the audio
    // at 0 and 0.96.
    const std::vector<SpeechSpan> padded = speech_spans_of(frames({{0.9f, 10}, {0.1f, 10}, {0.9f, 10}}), 30 * f, o);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_DOUBLE_EQ(padded[0].start, 0.0);
    EXPECT_DOUBLE_EQ(padded[0].end, 30 * f);
}

}  // namespace
}  // namespace lumaro::whisper
