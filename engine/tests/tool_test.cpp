// `lumaro-whisper transcribe` as a user runs it: option errors, the output files, and the whole
// pipeline from a WAV file (ffmpeg, mel, encoder, decoding) against the reference transcribe().
// End to end the logits carry the mel's noise too; the fixture's margins (>= 2e-3 in these cases)
// are above it, so tokens and texts must still match exactly, with avg_logprob within 1e-3.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "lumaro/base/child_process.h"
#include "lumaro/base/version.h"
#include "lumaro/replacements.h"
#include "lumaro/test_http_server.h"
#include "lumaro/testing_support.h"
#include "tokenizer.h"
#include "tool_run.h"
#include "writers.h"

namespace {

namespace fs = std::filesystem;
using lumaro::whisper::test::fixtures_dir;
using lumaro::whisper::test::Ran;
using lumaro::whisper::test::run_captured;

int run(std::vector<std::string> args) {
    auto child = lumaro::base::ChildProcess::spawn({.program = LUMARO_WHISPER_BIN, .args = std::move(args)});
    if (!child) return -1;
    const auto status = child->wait();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class ToolTest : public testing::Test {
protected:
    lumaro::testing_support::TempDir temp_;
    const fs::path& dir_ = temp_.path();
};

// A home of its own (so the default model folder is empty) and downloads only from a local server
// that counts what it is asked for.
class NoDownloadTest : public ToolTest {
protected:
    std::vector<std::string> environment() const {
        std::vector<std::string> env{"HOME=" + dir_.string(), "LUMARO_WHISPER_DOWNLOAD_BASE=" + server_.base_url()};
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        return env;
    }
    // The default model folder holds nothing, not even a partial download.
    bool model_dir_untouched() const {
        const fs::path models = dir_ / ".cache" / "whisper";
        return !fs::exists(models) || fs::is_empty(models);
    }
    lumaro::testing_support::TestHttpServer server_;
};

struct EarlyCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for the test's folder
    int status;
    std::string out_has, err_has;  // "" when that stream is not looked at
};
void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class EarlyAnswerTest : public NoDownloadTest, public testing::WithParamInterface<EarlyCase> {};

// Help, the version, a usage error and a file that cannot be used are all answered before the model
// is looked for: no download is asked for and the model folder stays empty.
TEST_P(EarlyAnswerTest, AnswersBeforeAnyDownload) {
    const EarlyCase& c = GetParam();
    lumaro::testing_support::write_file(dir_ / "speech.wav", "RIFF");
    lumaro::testing_support::write_file(dir_ / "plain", "a file");
    const auto expand = [&](std::string s) {
        for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir_.string());
        return s;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const Ran ran = run_captured(args, environment());
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_NE(ran.out.find(c.out_has), std::string::npos) << ran.out;
    EXPECT_NE(ran.err.find(expand(c.err_has)), std::string::npos) << ran.err;
    EXPECT_EQ(server_.requests(), 0);
    EXPECT_TRUE(model_dir_untouched());
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

const std::string kVersionLine = "lumaro-whisper " + std::string(lumaro::base::kVersion) + "\n";
const EarlyCase kEarly[] = {
    {"short_help", {"transcribe", "-h"}, 0, "usage: lumaro-whisper transcribe", ""},
    {"long_help", {"transcribe", "--help"}, 0, "usage: lumaro-whisper transcribe", ""},
    {"help_after_a_file", {"transcribe", "{dir}/speech.wav", "-h"}, 0, "--output_format", ""},
    {"version", {"transcribe", "--version"}, 0, kVersionLine, ""},
    {"tool_version", {"--version"}, 0, kVersionLine, ""},
    {"unknown_short_option", {"transcribe", "{dir}/speech.wav", "-o", "{dir}/out"}, 2, "", "unknown option -o"},
    {"unknown_short_option_first", {"transcribe", "-x", "{dir}/speech.wav"}, 2, "", "unknown option -x"},
    {"unknown_long_option", {"transcribe", "{dir}/speech.wav", "--out", "{dir}/out"}, 2, "", "unknown option --out"},
    {"format_named_with_the_choices",
     {"transcribe", "{dir}/speech.wav", "--output_format", "doc"},
     2,
     "",
     "--output_format takes txt, vtt, srt, json or all, not 'doc'"},
    {"missing_input",
     {"transcribe", "{dir}/nothing.wav", "--output_dir", "{dir}/out"},
     1,
     "",
     "cannot read \"{dir}/nothing.wav\": No such file or directory"},
    {"missing_voice_detector",
     {"transcribe", "{dir}/speech.wav", "--vad", "True", "--vad_model", "{dir}/none.onnx"},
     1,
     "",
     "cannot load the voice detector {dir}/none.onnx"},
    {"input_is_a_folder", {"transcribe", "{dir}", "--output_dir", "{dir}/out"}, 1, "", "Is a directory"},
    {"output_under_a_file",
     {"transcribe", "{dir}/speech.wav", "--output_dir", "{dir}/plain/out"},
     1,
     "",
     "cannot write to the output folder \"{dir}/plain/out\": Not a directory"},
};
INSTANTIATE_TEST_SUITE_P(Cases, EarlyAnswerTest, testing::ValuesIn(kEarly),
                         lumaro::testing_support::row_name<EarlyCase>);

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

class UsageTest : public ToolTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, IsRejectedWithStatus2) { EXPECT_EQ(run(GetParam().args), 2); }

const UsageCase kUsage[] = {
    {"unknown_option", {"transcribe", "--vad_filter", "True", "a.wav"}},
    {"zero_beams", {"transcribe", "--beam_size", "0", "a.wav"}},
    {"zero_batch", {"transcribe", "--condition_on_previous_text", "False", "--batch_size", "0", "a.wav"}},
    {"fractional_batch", {"transcribe", "--batch_size", "2.5", "a.wav"}},
    {"length_penalty_above_1", {"transcribe", "--beam_size", "5", "--length_penalty", "1.5", "a.wav"}},
    {"patience_without_beams", {"transcribe", "--patience", "2", "a.wav"}},
    {"highlight_without_words", {"transcribe", "--highlight_words", "True", "a.wav"}},
    {"line_width_without_words", {"transcribe", "--max_line_width", "40", "a.wav"}},
    {"bad_clip", {"transcribe", "--clip_timestamps", "3,x", "a.wav"}},
    {"bad_boolean", {"transcribe", "--condition_on_previous_text", "yes", "a.wav"}},
    {"bad_vad", {"transcribe", "--vad", "on", "a.wav"}},
    {"bad_number", {"transcribe", "--temperature", "warm", "a.wav"}},
    {"bad_format", {"transcribe", "--output_format", "doc", "a.wav"}},
    {"bad_compute_type", {"transcribe", "--compute_type", "int4", "a.wav"}},
    {"no_file", {"transcribe", "--language", "en"}},
    {"unknown_command", {"listen"}},
};
INSTANTIATE_TEST_SUITE_P(Options, UsageTest, testing::ValuesIn(kUsage),
                         [](const testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

// A kernel limit the engine does not know is refused before any work, naming the variable.
TEST_F(ToolTest, RejectsAnUnknownKernelLimit) {
    std::vector<std::string> env{"LUMARO_WHISPER_KERNELS=avx9"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    auto child = lumaro::base::ChildProcess::spawn({.program = LUMARO_WHISPER_BIN,
                                                    .args = {"transcribe", "a.wav"},
                                                    .err = lumaro::base::Stdio::pipe,
                                                    .environment = env});
    ASSERT_TRUE(child);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(child->stderr_fd().get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    const auto status = child->wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(text.find("LUMARO_WHISPER_KERNELS is 'avx9'"), std::string::npos) << text;
}

// The download's progress line is ended before the next message, which then starts a line of its own.
TEST_F(NoDownloadTest, EndsTheProgressLineBeforeTheNextMessage) {
    server_.set("/tiny.pt", {std::string(256 * 1024, 'x')});  // not the model: its SHA-256 check fails
    lumaro::testing_support::write_file(dir_ / "speech.wav", "RIFF");
    const Ran ran = run_captured(
        {"transcribe", (dir_ / "speech.wav").string(), "--model", "tiny", "--output_dir", (dir_ / "out").string()},
        environment());
    EXPECT_EQ(ran.status, 1);
    EXPECT_GE(server_.requests(), 1);
    const size_t progress = ran.err.rfind("downloading: ");
    ASSERT_NE(progress, std::string::npos) << ran.err;
    const size_t message = ran.err.find("lumaro-whisper transcribe: ", progress);
    ASSERT_NE(message, std::string::npos) << ran.err;
    EXPECT_EQ(ran.err[message - 1], '\n') << ran.err;
    EXPECT_NE(ran.err.find("SHA-256", message), std::string::npos) << ran.err;
}

struct EndToEnd {
    const char* checkpoint;
    const char* input;
    const char* id;
    std::vector<std::string> options;
};

class EndToEndTest : public ToolTest, public testing::WithParamInterface<EndToEnd> {};

TEST_P(EndToEndTest, TranscribesAWavLikeTheReference) {
    LUMARO_REQUIRE_FIXTURES();
    const EndToEnd& c = GetParam();
    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    for (const char* vocabulary : {"multilingual.tiktoken", "gpt2.tiktoken"})
        fs::copy_file(lumaro::whisper::test::assets_dir() / vocabulary, models / vocabulary);
    const std::string wav = (fixtures_dir() / "inputs" / (std::string(c.input) + ".wav")).string();
    std::vector<std::string> args{"transcribe",
                                  wav,
                                  "--model",
                                  lumaro::whisper::test::checkpoint_path(c.checkpoint).string(),
                                  "--model_dir",
                                  models.string(),
                                  "--temperature_increment_on_fallback",
                                  "None",
                                  "--loop_guard",  // the reference repairs nothing
                                  "False",
                                  "--output_format",
                                  "all",
                                  "--output_dir",
                                  (dir_ / "out").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Ran ran = run_captured(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::ifstream in(dir_ / "out" / (std::string(c.input) + ".json"));
    const nlohmann::ordered_json got = nlohmann::ordered_json::parse(in);
    const nlohmann::json ref = lumaro::whisper::test::read_json(fixtures_dir() / c.checkpoint / c.input /
                                                                (std::string("transcribe_") + c.id + ".json"));
    // The reference's key order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "segments", "language"}));
    EXPECT_EQ(got["text"], ref["text"]);
    EXPECT_EQ(got["language"], ref["language"]);
    ASSERT_EQ(got["segments"].size(), ref["segments"].size());
    // The reference's times run past the end of the audio in the last window; ours end with it.
    const double duration = lumaro::whisper::test::audio_seconds(c.input);
    const auto start_of = [&](const nlohmann::json& r) { return std::min(r["start"].get<double>(), duration); };
    const auto end_of = [&](const nlohmann::json& r) { return std::min(r["end"].get<double>(), duration); };
    // Standard output as the reference's verbose run: the language when it was detected, a line a segment.
    std::string want_out;
    const bool detected = std::find(c.options.begin(), c.options.end(), "--language") == c.options.end() &&
                          std::string(c.checkpoint) != "mini-en";
    for (const auto& [code, name] : lumaro::whisper::whisper_languages()) {
        if (!detected || code != ref["language"].get<std::string>()) continue;
        std::string title(name);
        title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
        want_out = "Detected language: " + title + "\n";
    }
    EXPECT_EQ(detected, !want_out.empty());
    for (size_t i = 0; i < ref["segments"].size(); ++i) {
        const auto& g = got["segments"][i];
        const auto& r = ref["segments"][i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(g["seek"], r["seek"]);
        EXPECT_EQ(g["tokens"], r["tokens"]);
        EXPECT_EQ(g["text"], r["text"]);
        EXPECT_NEAR(g["start"].get<double>(), start_of(r), 1e-6);
        EXPECT_NEAR(g["end"].get<double>(), end_of(r), 1e-6);
        EXPECT_NEAR(g["avg_logprob"].get<double>(), r["avg_logprob"].get<double>(), 1e-3);
        std::string text = r["text"].get<std::string>();
        text.erase(0, text.find_first_not_of(' '));
        want_out += "[" + lumaro::whisper::format_timestamp(start_of(r), false, '.') + " --> " +
                    lumaro::whisper::format_timestamp(end_of(r), false, '.') + "] " + text + "\n";
    }
    EXPECT_EQ(ran.out, want_out);
    // The other writers: one line a segment, and subtitles with the reference's time formats.
    std::ifstream txt(dir_ / "out" / (std::string(c.input) + ".txt"));
    size_t lines = 0;
    for (std::string line; std::getline(txt, line);) ++lines;
    EXPECT_EQ(lines, ref["segments"].size());
    std::ifstream srt(dir_ / "out" / (std::string(c.input) + ".srt"));
    std::string first, times;
    std::getline(srt, first);
    std::getline(srt, times);
    EXPECT_EQ(first, "1");
    const long long ms = std::llround(std::max(0.0, start_of(ref["segments"][0])) * 1000.0);
    char want[32];
    std::snprintf(want, sizeof want, "00:00:%02lld,%03lld --> ", ms / 1000, ms % 1000);
    EXPECT_EQ(times.substr(0, 17), want) << times;
    std::ifstream vtt(dir_ / "out" / (std::string(c.input) + ".vtt"));
    std::getline(vtt, first);
    EXPECT_EQ(first, "WEBVTT");
}

// --vad True leaves out what has no speech: noise alone gives no segment, where without it the
// random-weight model makes text of the noise.
TEST_F(ToolTest, VadLeavesOutWhatHasNoSpeech) {
    LUMARO_REQUIRE_FIXTURES();
    if (!fs::exists(LUMARO_VAD_MODEL)) {
        if (std::getenv("CI") != nullptr) FAIL() << LUMARO_VAD_MODEL " is missing: scripts/setup.sh fetches it";
        GTEST_SKIP() << LUMARO_VAD_MODEL " not found (scripts/setup.sh fetches it)";
    }
    const std::string noise = (fs::path(LUMARO_ENGINE_TESTS_DIR) / "vad" / "noise.wav").string();
    const auto segments = [&](const std::string& vad) {
        const fs::path out = dir_ / ("out-" + vad);
        const int status =
            run({"transcribe", noise, "--model", lumaro::whisper::test::checkpoint_path("mini-multi").string(),
                 "--model_dir", lumaro::whisper::test::assets_dir().string(), "--language", "en", "--vad", vad,
                 "--output_format", "json", "--output_dir", out.string()});
        EXPECT_EQ(status, 0);
        std::ifstream in(out / "noise.json");
        return nlohmann::json::parse(in)["segments"].size();
    };
    EXPECT_GT(segments("False"), 0u);
    EXPECT_EQ(segments("True"), 0u);
}

// Word timings through the command line: the json carries the reference's words, and the
// subtitles are cut into lines of at most --max_line_width characters.
TEST_F(ToolTest, WritesWordTimingsAndLineLimitedSubtitles) {
    LUMARO_REQUIRE_FIXTURES();
    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    fs::copy_file(lumaro::whisper::test::assets_dir() / "gpt2.tiktoken", models / "gpt2.tiktoken");
    const std::string wav = (fixtures_dir() / "inputs" / "long_a.wav").string();
    ASSERT_EQ(run({"transcribe", wav, "--model", lumaro::whisper::test::checkpoint_path("mini-en").string(),
                   "--model_dir", models.string(), "--temperature_increment_on_fallback", "None", "--word_timestamps",
                   "True", "--max_line_width", "24", "--max_line_count", "2", "--output_format", "all", "--output_dir",
                   (dir_ / "out").string()}),
              0);
    std::ifstream in(dir_ / "out" / "long_a.json");
    const nlohmann::json got = nlohmann::json::parse(in);
    const nlohmann::json ref =
        lumaro::whisper::test::read_json(fixtures_dir() / "mini-en" / "long_a" / "transcribe_words_default.json");
    ASSERT_EQ(got["segments"].size(), ref["segments"].size());
    size_t words = 0;
    for (size_t i = 0; i < ref["segments"].size(); ++i) {
        const auto& g = got["segments"][i]["words"];
        const auto& r = ref["segments"][i]["words"];
        ASSERT_EQ(g.size(), r.size()) << "segment " << i;
        for (size_t k = 0; k < r.size(); ++k, ++words) {
            EXPECT_EQ(g[k]["word"], r[k]["word"]);
            EXPECT_NEAR(g[k]["start"].get<double>(), r[k]["start"].get<double>(), 0.01);
            EXPECT_NEAR(g[k]["end"].get<double>(), r[k]["end"].get<double>(), 0.01);
            EXPECT_NEAR(g[k]["probability"].get<double>(), r[k]["probability"].get<double>(), 1e-3);
        }
    }
    EXPECT_GT(words, 50u);
    // A subtitle is its number, its times, at most two text lines and a blank line.
    std::ifstream srt(dir_ / "out" / "long_a.srt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(srt, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    size_t i = 0, cues = 0;
    while (i < lines.size()) {
        EXPECT_EQ(lines[i], std::to_string(++cues));
        EXPECT_NE(lines[i + 1].find(" --> "), std::string::npos);
        size_t text_lines = 0;
        for (i += 2; i < lines.size() && !lines[i].empty(); ++i, ++text_lines)
            EXPECT_LE(lines[i].size(), 24u) << lines[i];
        EXPECT_GE(text_lines, 1u);
        EXPECT_LE(text_lines, 2u);
        ++i;
    }
    EXPECT_GT(cues, 5u);
}

// --replacements: the reference's words put right in the json, a phrase of two words merged into one
// spanning both; a table that cannot be used is told before any model is loaded; and a prompt too
// long for the decoder is used by its first words, the rest named.
TEST_F(ToolTest, ReplacementsFromAFileAndAPromptTooLong) {
    LUMARO_REQUIRE_FIXTURES();
    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    fs::copy_file(lumaro::whisper::test::assets_dir() / "gpt2.tiktoken", models / "gpt2.tiktoken");
    const std::string wav = (fixtures_dir() / "inputs" / "long_a.wav").string();
    const std::vector<std::string> common{"transcribe",
                                          wav,
                                          "--model",
                                          lumaro::whisper::test::checkpoint_path("mini-en").string(),
                                          "--model_dir",
                                          models.string(),
                                          "--temperature_increment_on_fallback",
                                          "None",
                                          "--word_timestamps",
                                          "True",
                                          "--output_format",
                                          "json",
                                          "--output_dir",
                                          (dir_ / "out").string()};
    const nlohmann::json ref =
        lumaro::whisper::test::read_json(fixtures_dir() / "mini-en" / "long_a" / "transcribe_words_default.json");
    const nlohmann::json& words = ref["segments"][0]["words"];
    // The first two words of the first segment that make a phrase.
    std::vector<lumaro::whisper::Replacement> table;
    size_t at = 0;
    for (; at + 1 < words.size(); ++at) {
        table = {{words[at]["word"].get<std::string>() + words[at + 1]["word"].get<std::string>(), "ZQ Rorev"}};
        const std::string pair = table[0].from;
        if (lumaro::whisper::checked_replacements(table) && lumaro::whisper::replace_words(pair, table) != pair) break;
    }
    ASSERT_LT(at + 1, words.size());
    lumaro::testing_support::write_file(dir_ / "table.json",
                                        nlohmann::json::array({{table[0].from, table[0].to}}).dump());
    lumaro::testing_support::write_file(dir_ / "bad.json", R"([["a"]])");

    std::vector<std::string> args = common;
    args.insert(args.end(), {"--replacements", (dir_ / "table.json").string()});
    const Ran replaced = run_captured(args);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    std::ifstream in(dir_ / "out" / "long_a.json");
    const nlohmann::json got = nlohmann::json::parse(in);
    EXPECT_EQ(got["text"], lumaro::whisper::replace_words(ref["text"].get<std::string>(), table));
    const nlohmann::json& merged = got["segments"][0]["words"];
    ASSERT_EQ(merged.size(), words.size() - 1);
    EXPECT_NE(merged[at]["word"].get<std::string>().find("ZQ Rorev"), std::string::npos) << merged[at].dump();
    EXPECT_NEAR(merged[at]["start"].get<double>(), words[at]["start"].get<double>(), 0.01);
    EXPECT_NEAR(merged[at]["end"].get<double>(), words[at + 1]["end"].get<double>(), 0.01);
    EXPECT_NE(replaced.out.find("ZQ Rorev"), std::string::npos) << "the segment lines are put right too";

    args = common;
    args.insert(args.end(), {"--replacements", (dir_ / "bad.json").string()});
    const Ran bad = run_captured(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("the replacements in \"" + (dir_ / "bad.json").string() + "\": replacement 1 is neither"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.err.find("window"), std::string::npos) << "nothing is transcribed with a table that cannot be used";

    std::string prompt;
    for (int i = 1; i <= 150; ++i) prompt += (i > 1 ? ", Rorev" : "Rorev") + std::to_string(i);
    args = common;
    args.insert(args.end(), {"--initial_prompt", prompt, "--carry_initial_prompt", "True"});
    const Ran prompted = run_captured(args);
    ASSERT_EQ(prompted.status, 0) << prompted.err;
    EXPECT_NE(prompted.err.find("its first words are used, these are left out: Rorev"), std::string::npos)
        << prompted.err;
    EXPECT_NE(prompted.err.find(", Rorev149, Rorev150\n"), std::string::npos) << prompted.err;
}

// Cases whose reference decodes have no argmax margin below 1e-3 (so the mel's own noise cannot
// flip a token).
const EndToEnd kEndToEnd[] = {
    {"mini-multi", "jfk", "auto", {}},
    {"mini-multi", "long_a", "hi_translate", {"--language", "hi", "--task", "translate"}},
    {"mini-multi",
     "long_a",
     "en_nots_nocond",
     {"--language", "en", "--without_timestamps", "True", "--condition_on_previous_text", "False"}},
    {"mini-en", "long_a", "default", {}},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, EndToEndTest, testing::ValuesIn(kEndToEnd),
                         [](const testing::TestParamInfo<EndToEnd>& i) {
                             std::string s = std::string(i.param.checkpoint) + "_" + i.param.input + "_" + i.param.id;
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

}  // namespace
