// The daemon as the app runs it: a process fed request lines, in a temporary HOME whose model cache
// folder holds a fixture checkpoint as tiny.pt and the vocabulary beside it. Downloads point at a
// closed local port, so a missing model fails fast without touching the network.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "fixtures.h"
#include "lumaro/base/child_process.h"
#include "lumaro/base/fd_io.h"
#include "lumaro/testing_support.h"
#include "lumaro/replacements.h"
#include "lumaro/vocabulary.h"
#include "lumaro/whisper.h"
#include "vad.h"

namespace {

namespace fs = std::filesystem;
using lumaro::whisper::test::Child;

std::string request(const std::string& audio, const std::string& language, const std::string& model,
                    const std::string& task) {
    nlohmann::ordered_json j;
    j["audio_path"] = audio;
    j["language"] = language;
    j["model_name"] = model;
    j["task"] = task;
    return j.dump();
}

// A cancel is told by its code; the message is for people.
const nlohmann::json kCancelledReply = {{"error", "Transcription cancelled"}, {"code", "cancelled"}};

nlohmann::json result_of(const std::vector<std::string>& reply) {
    if (reply.empty() || reply.back().rfind("RESULT:", 0) != 0) return nullptr;
    return nlohmann::json::parse(reply.back().substr(7));
}

class DaemonTest : public testing::Test {
protected:
    void SetUp() override {
        LUMARO_REQUIRE_FIXTURES();
        home_ = temp_.path();
        const fs::path cache = home_ / ".cache" / "whisper";
        fs::create_directories(cache);
        fs::copy_file(lumaro::whisper::test::checkpoint_path("mini-multi"), cache / "tiny.pt");
        fs::copy_file(lumaro::whisper::test::assets_dir() / "multilingual.tiktoken", cache / "multilingual.tiktoken");
        jfk_ = (lumaro::whisper::test::fixtures_dir() / "inputs" / "jfk.wav").string();
    }
    std::vector<std::string> env() const {
        std::vector<std::string> e{"HOME=" + home_.string(), "LUMARO_WHISPER_DOWNLOAD_BASE=http://127.0.0.1:9"};
        if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
        return e;
    }
    std::unique_ptr<Child> start() {
        return std::make_unique<Child>(std::vector<std::string>{LUMARO_WHISPER_BIN, "daemon"}, env());
    }

    lumaro::testing_support::TempDir temp_;
    fs::path home_;
    std::string jfk_;
};

int count_loads(const std::vector<std::string>& lines) {
    int n = 0;
    for (const auto& l : lines) n += l.find("loading model") != std::string::npos;
    return n;
}

TEST_F(DaemonTest, AnswersARequestAndKeepsTheModelLoaded) {
    auto d = start();
    d->send(request(jfk_, "en", "tiny", "transcribe"));
    const auto first = d->read_reply();
    const nlohmann::json r1 = result_of(first);
    ASSERT_TRUE(r1.is_object()) << (first.empty() ? "no output" : first.back());
    EXPECT_FALSE(r1.contains("error")) << r1.dump();
    EXPECT_FALSE(r1["text"].get<std::string>().empty());
    EXPECT_EQ(r1["language"], "en");
    for (const auto& line : first) EXPECT_TRUE(line.rfind("ERROR:", 0) != 0) << line;

    d->send(request(jfk_, "auto", "tiny", "translate"));
    const auto second = d->read_reply();
    const nlohmann::json r2 = result_of(second);
    ASSERT_TRUE(r2.is_object());
    EXPECT_TRUE(r2.contains("text")) << r2.dump();
    EXPECT_EQ(count_loads(first), 1);
    EXPECT_EQ(count_loads(second), 0) << "the second request of the same model must not reload it";
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// Another compute type is another load of the model; the same one again keeps it.
TEST_F(DaemonTest, LoadsTheModelAgainForAnotherComputeType) {
    auto d = start();
    const auto ask = [&](const char* type) {
        nlohmann::json j = nlohmann::json::parse(request(jfk_, "en", "tiny", "transcribe"));
        if (type) j["compute_type"] = type;
        d->send(j.dump());
        return d->read_reply();
    };
    const auto float32 = ask(nullptr), int8 = ask("int8"), again = ask("int8"), bfloat16 = ask("bfloat16");
    for (const auto* reply : {&float32, &int8, &again, &bfloat16}) {
        const nlohmann::json r = result_of(*reply);
        ASSERT_TRUE(r.is_object()) << (reply->empty() ? "no output" : reply->back());
        EXPECT_FALSE(r.contains("error")) << r.dump();
    }
    EXPECT_EQ(count_loads(float32), 1);
    EXPECT_EQ(count_loads(int8), 1);
    EXPECT_EQ(count_loads(again), 0);
    EXPECT_EQ(count_loads(bfloat16), 1);
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// The reply carries the timed segments after text and language; words only when asked for.
TEST_F(DaemonTest, RepliesWithSegmentsAndWordsWhenAsked) {
    auto d = start();
    d->send(request(jfk_, "auto", "tiny", "transcribe"));
    const auto plain_lines = d->read_reply();
    ASSERT_FALSE(plain_lines.empty());
    const nlohmann::ordered_json plain = nlohmann::ordered_json::parse(plain_lines.back().substr(7));
    std::vector<std::string> keys;
    for (const auto& [k, v] : plain.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "language", "segments"}));
    // The same transcription in this process, with the daemon's options (the reference's defaults
    // and the loop guard). The daemon may run other OpenBLAS kernels (it picks them for the CPU),
    // so values agree to float32 noise.
    lumaro::whisper::LoadParams load;
    auto whisper = lumaro::whisper::Whisper::load(home_ / ".cache" / "whisper" / "tiny.pt", load);
    ASSERT_TRUE(whisper);
    lumaro::whisper::TranscribeParams daemon_params;
    daemon_params.loop_guard = true;
    // The daemon hears speech by the detector the set-up installed beside it, when there is one.
    std::optional<lumaro::whisper::VoiceDetector> detector;
    if (fs::exists(LUMARO_VAD_MODEL)) {
        auto loaded = lumaro::whisper::VoiceDetector::load(LUMARO_VAD_MODEL);
        ASSERT_TRUE(loaded) << loaded.error().message;
        detector.emplace(std::move(*loaded));
        daemon_params.voice_detector = &*detector;
        daemon_params.skip_without_speech = false;
    }
    auto want = whisper->transcribe_file(jfk_, daemon_params);
    ASSERT_TRUE(want);
    ASSERT_EQ(plain["segments"].size(), want->segments.size());
    for (size_t i = 0; i < want->segments.size(); ++i) {
        const auto& g = plain["segments"][i];
        const auto& w = want->segments[i];
        EXPECT_EQ(g.size(), w.suspect ? 4u : 3u) << g.dump();
        EXPECT_NEAR(g["start"].get<double>(), w.start, 1e-6);
        EXPECT_NEAR(g["end"].get<double>(), w.end, 1e-6);
        EXPECT_EQ(g["text"], w.text);
        if (w.suspect) {
            EXPECT_EQ(g["suspect"]["reason"], lumaro::whisper::suspect_reason_name(w.suspect->reason));
            EXPECT_EQ(g["suspect"]["action"], lumaro::whisper::suspect_action_name(w.suspect->action));
        }
    }

    nlohmann::ordered_json with_words = nlohmann::ordered_json::parse(request(jfk_, "auto", "tiny", "transcribe"));
    with_words["word_timestamps"] = true;
    d->send(with_words.dump());
    const nlohmann::json timed = result_of(d->read_reply());
    ASSERT_TRUE(timed.is_object());
    lumaro::whisper::TranscribeParams word_params;
    word_params.word_timestamps = true;
    word_params.loop_guard = true;
    auto want_words = whisper->transcribe_file(jfk_, word_params);
    ASSERT_TRUE(want_words);
    EXPECT_EQ(timed["text"].get<std::string>(), want_words->text.substr(want_words->text.find_first_not_of(' ')));
    ASSERT_EQ(timed["segments"].size(), want_words->segments.size());
    size_t words = 0;
    for (size_t i = 0; i < want_words->segments.size(); ++i) {
        const auto& seg = timed["segments"][i];
        const auto& ws = want_words->segments[i].words;
        ASSERT_EQ(seg["words"].size(), ws.size()) << seg.dump();
        for (size_t k = 0; k < ws.size(); ++k, ++words) {
            EXPECT_EQ(seg["words"][k]["word"], ws[k].word);
            EXPECT_NEAR(seg["words"][k]["start"].get<double>(), ws[k].start, 0.01);
            EXPECT_NEAR(seg["words"][k]["end"].get<double>(), ws[k].end, 0.01);
            EXPECT_NEAR(seg["words"][k]["probability"].get<double>(), ws[k].probability, 1e-4);
        }
    }
    EXPECT_GT(words, 0u);
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// The vocabulary reaches the engine as its initial prompt (the reply names the entries the engine
// found no room for), and the replacements put the reply's words right.
TEST_F(DaemonTest, TakesTheVocabularyAndTheReplacements) {
    std::vector<std::string> entries;
    for (int i = 1; i <= 150; ++i) entries.push_back("Rorev" + std::to_string(i));
    const auto fitting =
        lumaro::whisper::vocabulary_entries_fitting(entries, home_ / ".cache" / "whisper" / "multilingual.tiktoken");
    ASSERT_TRUE(fitting);
    ASSERT_LT(*fitting, entries.size());
    const std::vector<std::string> dropped(entries.begin() + static_cast<std::ptrdiff_t>(*fitting), entries.end());

    auto d = start();
    nlohmann::json asked = nlohmann::json::parse(request(jfk_, "en", "tiny", "transcribe"));
    asked["initial_prompt"] = lumaro::whisper::vocabulary_prompt(entries);
    asked["carry_initial_prompt"] = true;
    d->send(asked.dump());
    const nlohmann::json with_prompt = result_of(d->read_reply());
    ASSERT_TRUE(with_prompt.is_object());
    EXPECT_EQ(with_prompt["prompt_dropped"], lumaro::whisper::vocabulary_prompt(dropped));
    const std::string text = with_prompt["text"].get<std::string>();

    // A word of the random weights' first segment, whatever it is, becomes a word of our own. The
    // same request in the same process decodes the same words.
    const std::string first_segment = with_prompt["segments"][0]["text"].get<std::string>();
    std::string first;
    for (std::istringstream words(first_segment); words >> first;)
        if (lumaro::whisper::replace_words(first_segment, std::vector<lumaro::whisper::Replacement>{{first, "Z"}}) !=
            first_segment)
            break;
    const std::vector<lumaro::whisper::Replacement> table{{first, "ZQX-ROREV"}};
    asked["replacements"] = nlohmann::json::array({{{"from", first}, {"to", "ZQX-ROREV"}}});
    d->send(asked.dump());
    const nlohmann::json replaced = result_of(d->read_reply());
    ASSERT_TRUE(replaced.is_object());
    EXPECT_EQ(replaced["text"], lumaro::whisper::replace_words(text, table));
    EXPECT_NE(replaced["text"].get<std::string>().find("ZQX-ROREV"), std::string::npos) << replaced.dump();
    EXPECT_EQ(replaced["segments"][0]["text"], lumaro::whisper::replace_words(first_segment, table));
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// The payload of a line that starts with `prefix`, as JSON; null for any other line.
nlohmann::json payload(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) != 0) return nullptr;
    return nlohmann::json::parse(line.substr(prefix.size()));
}

// The fixture checkpoint loops on long_a: asked not to repair, the daemon only marks the loop; by
// default it decodes it again, and the copies that still repeat are listed, dropped, but neither in
// the text nor among the segments sent as they come.
TEST_F(DaemonTest, MarksLoopsAndRepairsThemUnlessAskedNotTo) {
    const std::string audio = (lumaro::whisper::test::fixtures_dir() / "inputs" / "long_a.wav").string();
    auto d = start();
    nlohmann::ordered_json unguarded = nlohmann::ordered_json::parse(request(audio, "auto", "tiny", "transcribe"));
    unguarded["loop_guard"] = false;
    d->send(unguarded.dump());
    const nlohmann::json marked = result_of(d->read_reply());
    ASSERT_TRUE(marked.contains("segments")) << marked.dump();
    std::set<std::string> actions;
    bool loop_marked = false;
    for (const auto& s : marked["segments"]) {
        if (!s.contains("suspect")) continue;
        actions.insert(s["suspect"]["action"].get<std::string>());
        loop_marked = loop_marked || s["suspect"]["reason"] == "loop";
    }
    EXPECT_TRUE(loop_marked) << marked.dump();
    EXPECT_EQ(actions, std::set<std::string>{"kept"});

    d->send(request(audio, "auto", "tiny", "transcribe"));
    const auto lines = d->read_reply();
    const nlohmann::json repaired = result_of(lines);
    ASSERT_TRUE(repaired.contains("segments")) << repaired.dump();
    std::string text;
    std::vector<std::string> shown, streamed;
    size_t dropped = 0, redecoded = 0;
    for (const auto& s : repaired["segments"]) {
        const std::string action = s.contains("suspect") ? s["suspect"]["action"].get<std::string>() : "";
        if (s.contains("suspect") && s["suspect"]["reason"] == "loop") EXPECT_NE(action, "kept") << s.dump();
        dropped += action == "dropped";
        redecoded += action == "redecoded";
        if (action != "dropped") {
            text += s["text"].get<std::string>();
            shown.push_back(s["text"].get<std::string>());
        }
    }
    for (const auto& line : lines)
        if (auto p = payload(line, "SEGMENT:"); !p.is_null()) streamed.push_back(p["text"].get<std::string>());
    EXPECT_GT(redecoded, 0u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(repaired["text"], text.substr(text.find_first_not_of(' ')));
    EXPECT_EQ(streamed, shown);
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// Before the reply come a loading line, then transcribing lines over the file's duration whose
// `done` never decreases and ends at `total`, and each segment of the reply, in order.
TEST_F(DaemonTest, ReportsProgressAndSegmentsBeforeTheReply) {
    auto d = start();
    d->send(request(jfk_, "en", "tiny", "transcribe"));
    const auto lines = d->read_reply();
    const nlohmann::json reply = result_of(lines);
    ASSERT_TRUE(reply.is_object() && reply.contains("segments")) << (lines.empty() ? "" : lines.back());
    std::vector<nlohmann::json> progress, segments;
    for (const auto& line : lines) {
        if (auto p = payload(line, "PROGRESS:"); !p.is_null()) progress.push_back(p);
        if (auto s = payload(line, "SEGMENT:"); !s.is_null()) segments.push_back(s);
    }
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front()["phase"], "loading");
    double last_done = 0.0;
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["phase"], "transcribing") << progress[i].dump();
        EXPECT_NEAR(progress[i]["total"].get<double>(), 11.0, 0.01) << "jfk.wav lasts 11 s";
        EXPECT_GE(progress[i]["done"].get<double>(), last_done) << progress[i].dump();
        last_done = progress[i]["done"].get<double>();
    }
    EXPECT_EQ(progress[1]["done"].get<double>(), 0.0);
    EXPECT_EQ(last_done, progress.back()["total"].get<double>());
    ASSERT_EQ(segments.size(), reply["segments"].size());
    for (size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i], reply["segments"][i]) << i;
    // The reply is the last line: nothing the app reads comes after it.
    EXPECT_EQ(lines.back().rfind("RESULT:", 0), 0u);
}

// Cancelling: SIGUSR1 queued with the number of the request it cancels (requests count from 1).
void cancel_request(pid_t pid, int number) {
    sigval value{};
    value.sival_int = number;
    ASSERT_EQ(::sigqueue(pid, SIGUSR1, value), 0);
}

struct CancelPoint {
    const char* name;
    // A line after which the cancel is sent; empty: before the request is sent.
    const char* after_prefix;
};

class DaemonCancelTest : public DaemonTest, public testing::WithParamInterface<CancelPoint> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped()) return;
        // Five and a half minutes: a dozen windows, far more work than a cancel leaves time for.
        long_audio_ = (home_ / "long.wav").string();
        const auto made = lumaro::base::run_process(
            {"ffmpeg", "-v", "error", "-nostdin", "-stream_loop", "29", "-i", jfk_, "-c", "copy", long_audio_});
        ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error().message);
    }
    std::string long_audio_;
};

TEST_P(DaemonCancelTest, AnswersCancelledAndTheNextRequestUsesTheLoadedModel) {
    auto d = start();
    // Request 1 is answered once the daemon has its signal handler; a SIGUSR1 before that ends it.
    d->send("not a request");
    ASSERT_EQ(d->read_reply().back().rfind("ERROR:", 0), 0u);
    const std::string prefix = GetParam().after_prefix;
    if (prefix.empty()) cancel_request(d->pid(), 2);
    d->send(request(long_audio_, "en", "tiny", "transcribe"));
    std::vector<std::string> lines;
    bool sent = prefix.empty();
    while (auto line = d->read_line()) {
        lines.push_back(*line);
        if (!sent && line->rfind(prefix, 0) == 0) {
            cancel_request(d->pid(), 2);
            sent = true;
        }
        if (line->rfind("RESULT:", 0) == 0 || line->rfind("ERROR:", 0) == 0) break;
    }
    ASSERT_TRUE(sent) << "never saw a line starting " << prefix;
    const nlohmann::json r = result_of(lines);
    ASSERT_TRUE(r.is_object()) << (lines.empty() ? "no output" : lines.back());
    EXPECT_EQ(r, kCancelledReply);
    for (const auto& line : lines) {
        const nlohmann::json p = payload(line, "PROGRESS:");
        if (!p.is_null() && p["phase"] == "transcribing") {
            EXPECT_LT(p["done"].get<double>(), p["total"].get<double>()) << "cancelled after the end";
        }
    }

    // A late cancel of request 2 leaves request 3 alone; the model stays loaded.
    cancel_request(d->pid(), 2);
    d->send(request(jfk_, "en", "tiny", "transcribe"));
    const auto next = d->read_reply();
    const nlohmann::json r2 = result_of(next);
    ASSERT_TRUE(r2.is_object());
    EXPECT_FALSE(r2.contains("error")) << r2.dump();
    EXPECT_EQ(count_loads(next), 0);
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

const CancelPoint kCancelPoints[] = {
    {"before_the_request_is_read", ""},
    {"while_loading", "PROGRESS:{\"phase\":\"loading\""},
    {"in_the_first_window", "progress: window 1 "},
    {"between_windows", "PROGRESS:{\"phase\":\"transcribing\",\"done\":2"},
};
INSTANTIATE_TEST_SUITE_P(Points, DaemonCancelTest, testing::ValuesIn(kCancelPoints),
                         [](const testing::TestParamInfo<CancelPoint>& i) { return std::string(i.param.name); });

// A plain SIGUSR1 (no request number) stops the request being worked on.
TEST_F(DaemonTest, PlainSignalCancelsTheRunningRequest) {
    auto d = start();
    d->send("not a request");
    ASSERT_EQ(d->read_reply().back().rfind("ERROR:", 0), 0u);
    const std::string long_audio = (home_ / "long.wav").string();
    const auto made = lumaro::base::run_process(
        {"ffmpeg", "-v", "error", "-nostdin", "-stream_loop", "29", "-i", jfk_, "-c", "copy", long_audio});
    ASSERT_TRUE(made && made->succeeded());
    d->send(request(long_audio, "en", "tiny", "transcribe"));
    std::vector<std::string> lines;
    bool sent = false;
    while (auto line = d->read_line()) {
        lines.push_back(*line);
        if (!sent && line->rfind("SEGMENT:", 0) == 0) sent = ::kill(d->pid(), SIGUSR1) == 0;
        if (line->rfind("RESULT:", 0) == 0) break;
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(result_of(lines), kCancelledReply);
}

// A cancel while ffmpeg is still decoding (here a stand-in that stalls for an hour) ends ffmpeg and answers at
// once, without taking the daemon or its loaded model down.
TEST_F(DaemonTest, CancelWhileDecodingEndsFfmpegAndKeepsTheModel) {
    const fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    const fs::path mark = home_ / "ffmpeg-pid";
    const char* path = std::getenv("PATH");
    const std::string real_path = path != nullptr ? path : "/usr/bin:/bin";
    {
        std::ofstream script(bin / "ffmpeg");
        script << "#!/bin/sh\ncase \"$*\" in *stall*) echo $$ > '" << mark.string() << ".tmp'; mv '" << mark.string()
               << ".tmp' '" << mark.string() << "'; head -c 64000 /dev/zero; exec sleep 3600;; esac\nPATH='"
               << real_path << "' exec ffmpeg \"$@\"\n";
    }
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string stall = (home_ / "stall.wav").string();
    std::ofstream(stall) << "RIFF";
    std::vector<std::string> environment = env();
    for (std::string& e : environment)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin.string() + ":" + real_path;
    Child d({LUMARO_WHISPER_BIN, "daemon"}, environment);

    d.send(request(jfk_, "en", "tiny", "transcribe"));
    ASSERT_FALSE(result_of(d.read_reply()).contains("error"));
    d.send(request(stall, "en", "tiny", "transcribe"));
    for (int i = 0; i < 1000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(mark)) << "ffmpeg was never started";
    cancel_request(d.pid(), 2);
    EXPECT_EQ(result_of(d.read_reply()), kCancelledReply);
    int ffmpeg_pid = 0;
    std::ifstream(mark) >> ffmpeg_pid;
    ASSERT_GT(ffmpeg_pid, 0);
    EXPECT_EQ(::kill(ffmpeg_pid, 0), -1) << "ffmpeg still runs";

    d.send(request(jfk_, "en", "tiny", "transcribe"));
    const auto next = d.read_reply();
    EXPECT_FALSE(result_of(next).contains("error")) << next.back();
    EXPECT_EQ(count_loads(next), 0);
    d.close_input();
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(DaemonTest, TranscribesWithACheckpointOfTheUsersOwnByItsName) {
    const fs::path cache = home_ / ".cache" / "whisper";
    fs::copy_file(cache / "tiny.pt", cache / "my-own.pt");
    auto d = start();
    d->send(request(jfk_, "en", "my-own", "transcribe"));
    const nlohmann::json own = result_of(d->read_reply());
    d->send(request(jfk_, "en", "tiny", "transcribe"));
    const nlohmann::json official = result_of(d->read_reply());
    ASSERT_FALSE(own.contains("error")) << own;
    EXPECT_EQ(own["text"], official["text"]);
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

struct FailureCase {
    const char* name;
    const char* audio;  // "" = the jfk fixture
    const char* model;
    const char* expect_in_error;
    const char* code;
};

class DaemonFailureTest : public DaemonTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(DaemonFailureTest, AnswersWithAnErrorAndCarriesOn) {
    auto d = start();
    const FailureCase& c = GetParam();
    d->send(request(*c.audio ? c.audio : jfk_, "en", c.model, "transcribe"));
    const nlohmann::json r = result_of(d->read_reply());
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(r.contains("error"));
    EXPECT_NE(r["error"].get<std::string>().find(c.expect_in_error), std::string::npos) << r["error"];
    EXPECT_EQ(r.value("code", ""), c.code);
    // The daemon is still there for the next request.
    d->send("not json");
    const auto next = d->read_reply();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().rfind("ERROR:", 0), 0u) << next.back();
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

// With "vad" a file's stretches without speech are left out: here noise, so nothing is decoded,
// where the same request without it decodes text. A detector that cannot be loaded fails only the
// request that asked for it.
TEST_F(DaemonTest, SkipsWhatHasNoSpeechOnlyWhenAsked) {
    // The daemon finds the model the set-up fetched beside itself; CI runs the set-up.
    if (!fs::exists(LUMARO_VAD_MODEL)) {
        if (std::getenv("CI") != nullptr) FAIL() << LUMARO_VAD_MODEL " is missing: scripts/setup.sh fetches it";
        GTEST_SKIP() << LUMARO_VAD_MODEL " not found (scripts/setup.sh fetches it)";
    }
    const std::string noise = (fs::path(LUMARO_ENGINE_TESTS_DIR) / "vad" / "noise.wav").string();
    nlohmann::ordered_json asked = nlohmann::json::parse(request(noise, "en", "tiny", "transcribe"));
    asked["vad"] = true;
    {
        auto d = start();
        d->send(request(noise, "en", "tiny", "transcribe"));
        const nlohmann::json all = result_of(d->read_reply());
        ASSERT_TRUE(all.is_object());
        EXPECT_FALSE(all["segments"].empty()) << all.dump();
        d->send(asked.dump());
        const nlohmann::json skipped = result_of(d->read_reply());
        ASSERT_TRUE(skipped.is_object());
        EXPECT_FALSE(skipped.contains("error")) << skipped.dump();
        EXPECT_TRUE(skipped["segments"].empty()) << skipped.dump();
        EXPECT_EQ(skipped["text"], "");
        d->close_input();
        EXPECT_EQ(d->wait_exit(), 0);
    }
    const std::string missing = (home_ / "none.onnx").string();
    Child d({LUMARO_WHISPER_BIN, "daemon", "--vad-model", missing}, env());
    d.send(asked.dump());
    const nlohmann::json failed = result_of(d.read_reply());
    ASSERT_TRUE(failed.is_object());
    EXPECT_EQ(failed.value("code", ""), "model");
    EXPECT_NE(failed.value("error", "").find(missing), std::string::npos) << failed.dump();
    d.send(request(noise, "en", "tiny", "transcribe"));
    const nlohmann::json plain = result_of(d.read_reply());
    ASSERT_TRUE(plain.is_object());
    EXPECT_FALSE(plain.contains("error")) << plain.dump();
    d.close_input();
    EXPECT_EQ(d.wait_exit(), 0);
}

const FailureCase kFailures[] = {
    {"unknown_model", "", "huge", "Unknown model", "model"},
    // The names come from the model table, so none is left out.
    {"unknown_model_lists_turbo", "", "huge", "large-v3-turbo or turbo, or place", "model"},
    // A name is never a path, even to a checkpoint that is there.
    {"path_is_no_model_name", "", "../whisper/tiny", "Unknown model", "model"},
    {"own_checkpoint_missing", "", "my-own", "place a checkpoint of your own", "model"},
    {"missing_audio", "/nonexistent/recording.wav", "tiny", "/nonexistent/recording.wav", "audio"},
    {"model_not_downloadable", "", "base.en", "base.en", "download"},
};
INSTANTIATE_TEST_SUITE_P(Requests, DaemonFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

struct BadLine {
    const char* name;
    const char* line;
};

class DaemonBadLineTest : public DaemonTest, public testing::WithParamInterface<BadLine> {};

TEST_P(DaemonBadLineTest, AnswersError) {
    auto d = start();
    d->send(GetParam().line);
    const auto reply = d->read_reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("ERROR:", 0), 0u) << reply.back();
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
}

const BadLine kBadLines[] = {
    {"not_json", "transcribe this please"},
    {"array", "[1,2,3]"},
    {"missing_member", R"({"audio_path":"/a.wav","language":"en","task":"transcribe"})"},
    {"number_member", R"({"audio_path":7,"language":"en","model_name":"tiny","task":"transcribe"})"},
    {"word_timestamps_not_boolean",
     R"({"audio_path":"/a.wav","language":"en","model_name":"tiny","task":"transcribe","word_timestamps":"yes"})"},
};
INSTANTIATE_TEST_SUITE_P(Lines, DaemonBadLineTest, testing::ValuesIn(kBadLines),
                         [](const testing::TestParamInfo<BadLine>& i) { return std::string(i.param.name); });

// A download whose bytes do not match the official SHA-256 is refused and never lands in the cache.
TEST_F(DaemonTest, RefusesADownloadWithTheWrongChecksum) {
    const fs::path served = home_ / "served";
    fs::create_directories(served);
    fs::copy_file(lumaro::whisper::test::checkpoint_path("mini-multi"), served / "base.pt");
    std::vector<std::string> server_env = env();
    Child server(
        {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.string()},
        server_env);
    std::string port;
    while (auto line = server.read_line()) {
        const auto at = line->find(" port ");
        if (at != std::string::npos) {
            port = line->substr(at + 6, line->find(' ', at + 6) - at - 6);
            break;
        }
    }
    ASSERT_FALSE(port.empty()) << "the local HTTP server did not start";
    std::vector<std::string> e = env();
    for (std::string& v : e)
        if (v.rfind("LUMARO_WHISPER_DOWNLOAD_BASE=", 0) == 0)
            v = "LUMARO_WHISPER_DOWNLOAD_BASE=http://127.0.0.1:" + port;
    Child d({LUMARO_WHISPER_BIN, "daemon"}, e);
    d.send(request(jfk_, "en", "base", "transcribe"));
    const nlohmann::json r = result_of(d.read_reply());
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("base"), std::string::npos) << r["error"];
    EXPECT_FALSE(fs::exists(home_ / ".cache" / "whisper" / "base.pt"));
    d.close_input();
    EXPECT_EQ(d.wait_exit(), 0);
}

struct NoDownloadCase {
    std::string name;
    bool through_launcher;
    std::string model;
    bool remove_vocabulary;
    std::string expected_error;  // <cache> stands for the model folder
};

class DaemonWithoutDownloads : public DaemonTest, public testing::WithParamInterface<NoDownloadCase> {};

TEST_P(DaemonWithoutDownloads, AnswersThatTheFileIsNotOnThisComputer) {
    const NoDownloadCase& c = GetParam();
    const fs::path cache = home_ / ".cache" / "whisper";
    if (c.remove_vocabulary) fs::remove(cache / "multilingual.tiktoken");
    std::vector<std::string> e = env();
    e.push_back(std::string("LUMARO_WHISPER_BIN=") + LUMARO_WHISPER_BIN);
    Child d(c.through_launcher ? std::vector<std::string>{"/usr/bin/python3", LUMARO_DAEMON_SCRIPT, "--no-download"}
                               : std::vector<std::string>{LUMARO_WHISPER_BIN, "daemon", "--no-download"},
            e);
    d.send(request(jfk_, "en", c.model, "transcribe"));
    const nlohmann::json r = result_of(d.read_reply());
    ASSERT_TRUE(r.is_object());
    std::string expected = c.expected_error;
    expected.replace(expected.find("<cache>"), 7, cache.string());
    EXPECT_EQ(r.value("error", ""), expected) << r.dump();
    EXPECT_EQ(r.value("code", ""), "not_downloaded");
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), c.remove_vocabulary ? 1 : 2);
    d.close_input();
    EXPECT_EQ(d.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonWithoutDownloads,
    testing::Values(NoDownloadCase{"model", false, "base", false,
                                   "The model \"base\" is not on this computer (no base.pt in <cache>)"},
                    NoDownloadCase{"model_through_launcher", true, "large", false,
                                   "The model \"large\" is not on this computer (no large-v3.pt in <cache>)"},
                    NoDownloadCase{"vocabulary", false, "tiny", true,
                                   "The vocabulary multilingual.tiktoken is not on this computer (not in <cache>)"}),
    [](const testing::TestParamInfo<NoDownloadCase>& row) { return row.param.name; });

class DaemonRefusesOptions : public DaemonTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(DaemonRefusesOptions, WithStatusTwo) {
    std::vector<std::string> argv{LUMARO_WHISPER_BIN, "daemon"};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    Child d(argv, env());
    d.close_input();
    EXPECT_EQ(d.wait_exit(), 2);
}

INSTANTIATE_TEST_SUITE_P(Options, DaemonRefusesOptions,
                         testing::Values(std::vector<std::string>{"--download-less"},
                                         std::vector<std::string>{"--model-dir"},
                                         std::vector<std::string>{"--model-dir", ""},
                                         std::vector<std::string>{"--no-download", "--model_dir", "/x"}));

// The app names its model folder, so the daemon never works one out of HOME on its own; here HOME is
// not even UTF-8 and holds no models. The launcher hands the folder's bytes on unchanged.
TEST_F(DaemonTest, TakesItsModelsFromTheFolderItIsGiven) {
    const fs::path folder = home_ / "models \xFF";
    fs::rename(home_ / ".cache" / "whisper", folder);
    std::vector<std::string> e = env();
    for (std::string& v : e)
        if (v.rfind("HOME=", 0) == 0) v = "HOME=" + (home_ / "elsewhere \xFE").string();
    e.push_back(std::string("LUMARO_WHISPER_BIN=") + LUMARO_WHISPER_BIN);
    const std::vector<std::string> options{"--no-download", "--model-dir", folder.string()};
    for (std::vector<std::string> argv : {std::vector<std::string>{LUMARO_WHISPER_BIN, "daemon"},
                                          std::vector<std::string>{"/usr/bin/python3", LUMARO_DAEMON_SCRIPT}}) {
        argv.insert(argv.end(), options.begin(), options.end());
        Child d(argv, e);
        d.send(request(jfk_, "en", "tiny", "transcribe"));
        const nlohmann::json r = result_of(d.read_reply());
        ASSERT_TRUE(r.is_object()) << argv[0];
        EXPECT_FALSE(r.contains("error")) << argv[0] << ": " << r.dump();
        d.close_input();
        EXPECT_EQ(d.wait_exit(), 0) << argv[0];
    }
}

TEST_F(DaemonTest, ExitsCleanlyAtEndOfInput) {
    auto d = start();
    d->close_input();
    EXPECT_FALSE(d->read_line().has_value());
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonTest, LauncherScriptExecsTheEngine) {
    std::vector<std::string> e = env();
    e.push_back(std::string("LUMARO_WHISPER_BIN=") + LUMARO_WHISPER_BIN);
    Child launcher({"/usr/bin/python3", LUMARO_DAEMON_SCRIPT}, e);
    launcher.send("{}");
    const auto reply = launcher.read_reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("ERROR:", 0), 0u);
    launcher.close_input();
    EXPECT_EQ(launcher.wait_exit(), 0);
}

TEST_F(DaemonTest, LauncherScriptFailsWithoutTheEngine) {
    std::vector<std::string> e = env();
    e.push_back("LUMARO_WHISPER_BIN=" + (home_ / "missing-binary").string());
    Child launcher({"/usr/bin/python3", LUMARO_DAEMON_SCRIPT}, e);
    launcher.close_input();
    EXPECT_FALSE(launcher.read_line().has_value());
    EXPECT_NE(launcher.wait_exit(), 0);
}

}  // namespace
