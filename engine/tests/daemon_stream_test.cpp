// Live requests to the daemon process: a recording written while the daemon follows it, faster than
// real time, then the stop line; and the requests it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "fixtures.h"
#include "lumaro/replacements.h"
#include "lumaro/testing_support.h"

namespace {

namespace fs = std::filesystem;
using lumaro::whisper::test::Child;

// The recorder's 44-byte header, sizes still 0: the daemon must not rely on them.
std::string wav_header() {
    const auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return s;
    };
    return "RIFF" + le(0, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
           le(2, 2) + le(16, 2) + "data" + le(0, 4);
}

// The sample bytes of a fixture recording (its data chunk follows a 44-byte header).
std::string fixture_samples(const std::string& input) {
    std::ifstream in(lumaro::whisper::test::fixtures_dir() / "inputs" / (input + ".wav"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t data = bytes.find("data");
    return data == std::string::npos ? "" : bytes.substr(data + 8);
}

std::string stream_request(const fs::path& wav, const std::string& extra = "") {
    return R"({"stream_path":")" + wav.string() + R"(","language":"en","model_name":"tiny","task":"transcribe")" +
           extra + "}";
}

class DaemonStreamTest : public testing::Test {
protected:
    void SetUp() override {
        LUMARO_REQUIRE_FIXTURES();
        const fs::path cache = temp_.path() / ".cache" / "whisper";
        fs::create_directories(cache);
        fs::copy_file(lumaro::whisper::test::checkpoint_path("mini-multi"), cache / "tiny.pt");
        fs::copy_file(lumaro::whisper::test::assets_dir() / "multilingual.tiktoken", cache / "multilingual.tiktoken");
    }
    std::unique_ptr<Child> start() {
        std::vector<std::string> env{"HOME=" + temp_.path().string(),
                                     "LUMARO_WHISPER_DOWNLOAD_BASE=http://127.0.0.1:9"};
        return std::make_unique<Child>(std::vector<std::string>{LUMARO_WHISPER_BIN, "daemon"}, env);
    }
    void append(const std::string& bytes) { std::ofstream(wav_, std::ios::binary | std::ios::app) << bytes; }

    lumaro::testing_support::TempDir temp_;
    fs::path wav_ = temp_.path() / "rec.wav";
};

TEST_F(DaemonStreamTest, FollowsAGrowingRecordingAndSettlesAtStop) {
    append(wav_header());
    auto d = start();
    d->send(stream_request(wav_));
    const std::string samples = fixture_samples("jfk");
    ASSERT_GT(samples.size(), 32000u * 10);
    // Half a second at a time, ten times faster than real time: the pauses only pace the writer.
    for (size_t at = 0; at < samples.size(); at += 16000) {
        append(samples.substr(at, 16000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    d->send(R"({"stop":true})");
    const std::vector<std::string> reply = d->read_reply();
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply.back().rfind("RESULT:", 0), 0u) << reply.back();
    const nlohmann::json result = nlohmann::json::parse(reply.back().substr(7));
    ASSERT_FALSE(result.contains("error")) << result.dump();
    std::vector<nlohmann::json> live;
    for (const std::string& line : reply)
        if (line.rfind("LIVE:", 0) == 0) live.push_back(nlohmann::json::parse(line.substr(5)));

    ASSERT_GE(live.size(), 1u);
    std::string previous;
    for (const nlohmann::json& l : live) {
        const std::string committed = l["committed"];
        EXPECT_EQ(committed.substr(0, previous.size()), previous) << "committed text changed";
        EXPECT_TRUE(l["tail"].is_string());
        EXPECT_TRUE(l["behind"].is_boolean());
        previous = committed;
    }
    const std::string text = result["text"];
    EXPECT_EQ(text.substr(0, previous.size()), previous);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(result["language"], "en");
    EXPECT_TRUE(result["segments"].is_array());

    // An ordinary request still works after a stream, on the model already loaded.
    d->send(R"({"audio_path":")" + wav_.string() + R"(","language":"en","model_name":"tiny","task":"transcribe"})");
    const std::vector<std::string> plain = d->read_reply();
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.back().rfind("RESULT:{\"text\"", 0), 0u) << plain.back();
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// Noise well above the energy gate's level: the voice detector keeps the model from it, and
// without the detector (turned off, or its file missing, which a progress line says) the gate lets
// it through and the random-weight model makes text of it.
TEST_F(DaemonStreamTest, TheVoiceDetectorDecidesWhatTheModelHears) {
    // The daemon finds the model the set-up fetched beside itself; CI runs the set-up.
    if (!fs::exists(LUMARO_VAD_MODEL)) {
        if (std::getenv("CI") != nullptr) FAIL() << LUMARO_VAD_MODEL " is missing: scripts/setup.sh fetches it";
        GTEST_SKIP() << LUMARO_VAD_MODEL " not found (scripts/setup.sh fetches it)";
    }
    std::ifstream in(fs::path(LUMARO_ENGINE_TESTS_DIR) / "vad" / "noise.wav", std::ios::binary);
    const std::string noise = std::string(std::istreambuf_iterator<char>(in), {}).substr(44);
    append(wav_header() + noise + noise + noise);
    const auto text_of = [&](const std::vector<std::string>& daemon_args, const std::string& extra,
                             bool& said_fallback) {
        std::vector<std::string> argv{LUMARO_WHISPER_BIN, "daemon"};
        argv.insert(argv.end(), daemon_args.begin(), daemon_args.end());
        Child d(argv, {"HOME=" + temp_.path().string(), "LUMARO_WHISPER_DOWNLOAD_BASE=http://127.0.0.1:9"});
        d.send(stream_request(wav_, extra));
        d.close_input();
        const std::vector<std::string> reply = d.read_reply();
        EXPECT_EQ(d.wait_exit(), 0);
        said_fallback = std::ranges::any_of(
            reply, [](const std::string& l) { return l.find("silence is told by its level") != std::string::npos; });
        if (reply.empty() || reply.back().rfind("RESULT:", 0) != 0) return std::string("no reply");
        return nlohmann::json::parse(reply.back().substr(7)).value("text", std::string("no text"));
    };
    bool fallback = false;
    EXPECT_EQ(text_of({}, "", fallback), "");
    EXPECT_FALSE(fallback);
    EXPECT_NE(text_of({}, R"(,"vad":false)", fallback), "");
    EXPECT_FALSE(fallback);
    EXPECT_NE(text_of({"--vad-model", (temp_.path() / "none.onnx").string()}, "", fallback), "");
    EXPECT_TRUE(fallback);
}

// A recording of the microphone beside the computer's sound, all written before the request and
// stopped at once: one update hears it whole, so a second stream in the same process hears the
// same. The vocabulary reaches the stream's prompt (the reply names what did not fit), and the
// replacements put right both the live text and the reply.
TEST_F(DaemonStreamTest, AStereoRecordingWithVocabularyAndReplacements) {
    const std::string mono = fixture_samples("jfk");
    std::string stereo;
    for (size_t at = 0; at + 1 < mono.size(); at += 2) stereo += mono.substr(at, 2) + std::string(2, '\0');
    std::string header = wav_header();
    header[22] = 2;                            // channels
    header[28] = '\x00', header[29] = '\xFA';  // 64000 bytes a second
    header[32] = 4;                            // bytes a frame
    append(header + stereo);
    std::string vocabulary;
    for (int i = 1; i <= 150; ++i) vocabulary += (i > 1 ? ", Rorev" : "Rorev") + std::to_string(i);
    auto d = start();
    const auto run = [&](const nlohmann::json& replacements) {
        std::string extra = R"(,"initial_prompt":")" + vocabulary + R"(","carry_initial_prompt":true)";
        if (!replacements.empty()) extra += R"(,"replacements":)" + replacements.dump();
        d->send(stream_request(wav_, extra));
        d->send(R"({"stop":true})");
        const std::vector<std::string> reply = d->read_reply();
        std::string live;
        for (const std::string& line : reply)
            if (line.rfind("LIVE:", 0) == 0) {
                const nlohmann::json l = nlohmann::json::parse(line.substr(5));
                live += l["committed"].get<std::string>() + "|" + l["tail"].get<std::string>() + "\n";
            }
        EXPECT_FALSE(reply.empty());
        return std::pair{reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply.back().substr(7)), live};
    };
    const auto [plain, plain_live] = run(nlohmann::json::array());
    ASSERT_FALSE(plain.contains("error")) << plain.dump();
    const std::string text = plain["text"];
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(plain["prompt_dropped"].get<std::string>().ends_with("Rorev149, Rorev150")) << plain.dump();

    // Every word the model heard, whatever the random weights made of the speech, becomes another.
    nlohmann::json table = nlohmann::json::array();
    std::vector<lumaro::whisper::Replacement> replacements;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (replace_words(word, replacements) != word) continue;              // a repeat
        if (!lumaro::whisper::checked_replacements({{word, "Z"}})) continue;  // marks, no word
        table.push_back({{"from", word}, {"to", "Z" + std::to_string(table.size())}});
        replacements.push_back({word, "Z" + std::to_string(replacements.size())});
    }
    const auto checked = lumaro::whisper::checked_replacements(replacements);
    ASSERT_TRUE(checked) << checked.error().message;
    const auto [replaced, replaced_live] = run(table);
    EXPECT_EQ(replaced["text"], replace_words(text, replacements));
    EXPECT_NE(replaced["text"], text);
    std::string want_live;
    std::istringstream lines(plain_live);
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|');
        const auto fixed = lumaro::whisper::replace_live(line.substr(0, bar), line.substr(bar + 1), replacements);
        want_live += fixed.committed + "|" + fixed.tail + "\n";
    }
    EXPECT_EQ(replaced_live, want_live);
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonStreamTest, TheEndOfInputEndsTheStreamWithAReply) {
    append(wav_header() + fixture_samples("espeak_en_a"));
    auto d = start();
    d->send(stream_request(wav_));
    d->close_input();
    const std::vector<std::string> reply = d->read_reply();
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply.back().rfind("RESULT:", 0), 0u) << reply.back();
    EXPECT_FALSE(nlohmann::json::parse(reply.back().substr(7))["text"].get<std::string>().empty());
    EXPECT_EQ(d->wait_exit(), 0);
}

struct Refusal {
    const char* name;
    std::string file_bytes;  // written to the stream path; "-" for no file
    std::string extra;       // appended to the request's members
    std::string reply_start;
};

class DaemonStreamRefusal : public DaemonStreamTest, public testing::WithParamInterface<Refusal> {};

TEST_P(DaemonStreamRefusal, RepliesAndKeepsServing) {
    if (GetParam().file_bytes != "-") append(GetParam().file_bytes);
    auto d = start();
    d->send(stream_request(wav_, GetParam().extra));
    const std::vector<std::string> reply = d->read_reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind(GetParam().reply_start, 0), 0u) << reply.back();
    d->send("not json");
    const std::vector<std::string> next = d->read_reply();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().rfind("ERROR:", 0), 0u) << next.back();
}

const Refusal kRefusals[] = {
    {"missing_file", "-", "", "RESULT:{\"error\":\"cannot open "},
    {"not_a_wav", "just some text, long enough to hold a header", "", "RESULT:{\"error\":\""},
    {"step_zero", "-", R"(,"step_seconds":0)", "ERROR:stream request member \"step_seconds\""},
    {"step_text", "-", R"(,"step_seconds":"1")", "ERROR:stream request member \"step_seconds\""},
};

INSTANTIATE_TEST_SUITE_P(Rows, DaemonStreamRefusal, testing::ValuesIn(kRefusals),
                         lumaro::testing_support::row_name<Refusal>);

// The app's stop can cross a stream's early error reply: it must not be answered as a request, or
// that answer would be taken as the reply to the next one.
TEST_F(DaemonStreamTest, AStopOutsideAStreamGetsNoAnswer) {
    auto d = start();
    d->send(R"({"stop":true})");
    d->send("not json");
    const std::vector<std::string> reply = d->read_reply();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply.back(), "ERROR:request is not a JSON object");
}

TEST_F(DaemonStreamTest, ARequestWithoutItsMembersIsRefused) {
    auto d = start();
    d->send(R"({"stream_path":"/tmp/x.wav","language":"en"})");
    const std::vector<std::string> reply = d->read_reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "ERROR:stream request lacks the text member \"model_name\"");
}

}  // namespace
