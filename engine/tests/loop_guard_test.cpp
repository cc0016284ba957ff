// `lumaro-whisper transcribe --loop_guard` on the fixture checkpoints, whose random weights loop
// readily, with audio that makes them loop or invent text (pink noise, a held tone, silence): the
// marks and actions in the json, and a transcript and text files without the repeated copies.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "lumaro/base/child_process.h"
#include "lumaro/testing_support.h"
#include "model.h"
#include "suspects.h"
#include "tokenizer.h"

namespace lumaro::whisper {
namespace {

namespace fs = std::filesystem;

int run(const std::string& program, std::vector<std::string> args) {
    auto child = base::ChildProcess::spawn(
        {.program = program, .args = std::move(args), .in = base::Stdio::null, .out = base::Stdio::null});
    if (!child) return -1;
    const auto status = child->wait();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

struct Input {
    const char* name;
    const char* checkpoint;
    std::string source;             // an ffmpeg lavfi source, seeded so that it is the same every run
    const char* filter;             // its level
    std::set<std::string> reasons;  // what the unrepaired run must mark
    std::vector<std::string> options = {};
};
void PrintTo(const Input& c, std::ostream* os) { *os << c.name; }

class LoopGuardTest : public testing::TestWithParam<Input> {
protected:
    void SetUp() override {
        LUMARO_REQUIRE_FIXTURES();
        const Input& c = GetParam();
        fs::create_directories(models_);
        fs::copy_file(test::vocabulary_path(c.checkpoint), models_ / test::vocabulary_path(c.checkpoint).filename());
        ASSERT_EQ(run("ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", c.source, "-af", c.filter, "-ac", "1",
                                 "-ar", "16000", wav_.string()}),
                  0);
    }

    // The json and the txt lines of one run.
    std::pair<nlohmann::json, std::vector<std::string>> transcribe(bool guard) {
        const fs::path out = dir_.path() / (guard ? "guarded" : "unguarded");
        std::vector<std::string> args{"transcribe",      wav_.string(),
                                      "--model",         test::checkpoint_path(GetParam().checkpoint).string(),
                                      "--model_dir",     models_.string(),
                                      "--language",      "en",
                                      "--loop_guard",    guard ? "True" : "False",
                                      "--output_format", "all",
                                      "--output_dir",    out.string()};
        args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
        const int status = run(LUMARO_WHISPER_BIN, std::move(args));
        EXPECT_EQ(status, 0);
        std::ifstream json(out / "input.json");
        std::ifstream txt(out / "input.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(txt, line);) lines.push_back(line);
        return {nlohmann::json::parse(json), lines};
    }

    int32_t eot() const {
        const Model model = Model::load(test::checkpoint_path(GetParam().checkpoint));
        return Tokenizer::load(test::vocabulary_path(GetParam().checkpoint), model.dims().n_vocab).eot();
    }

    testing_support::TempDir dir_;
    fs::path models_ = dir_.path() / "models";
    fs::path wav_ = dir_.path() / "input.wav";
};

std::string stripped(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

bool is_loop_reason(const std::string& reason) {
    return reason == "loop" || reason == "repeated_text" || reason == "stacked";
}

// Either way: segments in the order of their times, dropped copies included, and a mark only on
// a segment with text.
void expect_ordered_and_marked_with_text(const nlohmann::json& json) {
    double start = -1.0;
    for (const auto& s : json["segments"]) {
        EXPECT_GE(s["start"].get<double>(), start) << s.dump();
        start = s["start"].get<double>();
        if (s.contains("suspect")) EXPECT_NE(stripped(s["text"].get<std::string>()), "") << s.dump();
    }
}

TEST_P(LoopGuardTest, MarksWithoutRepairingWhenOff) {
    const auto [json, lines] = transcribe(false);
    expect_ordered_and_marked_with_text(json);
    std::set<std::string> reasons;
    std::string text;
    for (const auto& s : json["segments"]) {
        text += s["text"].get<std::string>();
        if (!s.contains("suspect")) continue;
        EXPECT_EQ(s["suspect"]["action"], "kept") << s.dump();
        reasons.insert(s["suspect"]["reason"].get<std::string>());
    }
    for (const std::string& want : GetParam().reasons) EXPECT_TRUE(reasons.count(want)) << want;
    // Nothing left out: the text is every segment's, and the txt has a line for each.
    EXPECT_EQ(json["text"], text);
    EXPECT_EQ(lines.size(), json["segments"].size());
}

TEST_P(LoopGuardTest, RepairsLoopsAndDropsTheCopiesThatRemain) {
    const auto [json, lines] = transcribe(true);
    expect_ordered_and_marked_with_text(json);
    const int32_t first_special = eot();
    std::string text;
    std::vector<std::string> shown;
    size_t repaired = 0;
    for (const auto& s : json["segments"]) {
        const std::string action = s.contains("suspect") ? s["suspect"]["action"].get<std::string>() : "";
        if (s.contains("suspect") && is_loop_reason(s["suspect"]["reason"].get<std::string>()))
            EXPECT_NE(action, "kept") << "a loop left as it was: " << s.dump();
        // A loop over a tone may come back from its new decoding marked as heard without speech.
        if (action == "redecoded" || action == "dropped") ++repaired;
        if (action == "dropped") continue;
        text += s["text"].get<std::string>();
        shown.push_back(stripped(s["text"].get<std::string>()));
        std::vector<int32_t> tokens;
        for (int32_t t : s["tokens"].get<std::vector<int32_t>>())
            if (t < first_special) tokens.push_back(t);
        EXPECT_FALSE(find_token_loop(tokens)) << "still looping: " << s["text"];
    }
    const bool loops = GetParam().reasons.count("loop") > 0;
    if (loops) EXPECT_GT(repaired, 0u);
    // The transcript and the txt leave the dropped copies out.
    EXPECT_EQ(json["text"], text);
    EXPECT_EQ(lines, shown);
}

// Where nothing loops, the guard changes nothing: the same json either way, marks included.
TEST(LoopGuardSpeechTest, LeavesATranscriptWithoutLoopsAsItIs) {
    LUMARO_REQUIRE_FIXTURES();
    testing_support::TempDir dir;
    const fs::path models = dir.path() / "models";
    fs::create_directories(models);
    fs::copy_file(test::vocabulary_path("mini-en"), models / test::vocabulary_path("mini-en").filename());
    for (const char* input : {"jfk", "long_a"}) {
        std::string json[2];
        for (const bool guard : {false, true}) {
            const fs::path out = dir.path() / (guard ? "on" : "off");
            ASSERT_EQ(run(LUMARO_WHISPER_BIN,
                          {"transcribe", (test::fixtures_dir() / "inputs" / (std::string(input) + ".wav")).string(),
                           "--model", test::checkpoint_path("mini-en").string(), "--model_dir", models.string(),
                           "--loop_guard", guard ? "True" : "False", "--output_format", "json", "--output_dir",
                           out.string()}),
                      0);
            std::ifstream in(out / (std::string(input) + ".json"));
            json[guard] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_FALSE(json[0].empty());
        EXPECT_EQ(json[1], json[0]) << input;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoopGuardTest,
    testing::Values(Input{"long_noise", "mini-en", "anoisesrc=d=150:c=pink:r=16000:seed=1", "volume=0.2", {"loop"}},
                    // Word timings move the segments; the copies cut from one go with it.
                    Input{"long_noise_with_words",
                          "mini-en",
                          "anoisesrc=d=150:c=pink:r=16000:seed=1",
                          "volume=0.2",
                          {"loop"},
                          {"--word_timestamps", "True"}},
                    // Windows cut at pauses and decoded side by side go through the same guard.
                    Input{"long_noise_batched",
                          "mini-en",
                          "anoisesrc=d=150:c=pink:r=16000:seed=1",
                          "volume=0.2",
                          {"loop"},
                          {"--condition_on_previous_text", "False", "--batch_size", "4"}},
                    Input{"held_tone", "mini-en", "sine=f=220:r=16000:d=90", "volume=0.3", {"loop"}},
                    Input{"silence", "mini-en", "anullsrc=r=16000:cl=mono:d=40", "volume=1", {"no_speech"}}),
    [](const testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro::whisper
