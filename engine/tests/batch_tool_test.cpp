// `lumaro-whisper batch` as archives and job arrays run it: shards that cover a list exactly once,
// reruns that skip what is done, a killed run that resumes without half-written files, and a bad
// file that fails alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "lumaro/base/child_process.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_http_server.h"
#include "lumaro/testing_support.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using lumaro::testing_support::read_file;
using lumaro::testing_support::write_file;
using lumaro::whisper::test::fixtures_dir;
using lumaro::whisper::test::Ran;
using nlohmann::json;

const char* const kClips[] = {"jfk", "espeak_en_a", "espeak_en_a_22k", "long_a"};

std::vector<json> report_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

// Every file below dir, by its path below it, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().lexically_relative(dir).generic_string()] = read_file(e.path());
    return files;
}

class BatchTest : public testing::Test {
protected:
    void SetUp() override {
        LUMARO_REQUIRE_FIXTURES();
        fs::create_directories(models_);
        fs::copy_file(lumaro::whisper::test::assets_dir() / "gpt2.tiktoken", models_ / "gpt2.tiktoken");
    }

    // n copies of the fixture clips, in three folders below in/.
    std::vector<fs::path> make_inputs(int n, const char* only = nullptr) {
        std::vector<fs::path> inputs;
        for (int k = 0; k < n; ++k) {
            const fs::path p = dir_ / "in" / std::string("f").append(std::to_string(k % 3)) /
                               std::string("clip").append(std::to_string(k)).append(".wav");
            fs::create_directories(p.parent_path());
            const char* clip = only != nullptr ? only : kClips[k % 4];
            fs::copy_file(fixtures_dir() / "inputs" / (std::string(clip) + ".wav"), p);
            inputs.push_back(p);
        }
        return inputs;
    }

    fs::path write_manifest(const std::vector<fs::path>& inputs) {
        std::string text;
        for (const fs::path& p : inputs) text += p.string() + "\n";
        write_file(dir_ / "list.txt", text);
        return dir_ / "list.txt";
    }

    // The fixture model, one pass at temperature 0 (random weights would fall back at every window).
    std::vector<std::string> model_args() const {
        return {"--model",
                lumaro::whisper::test::checkpoint_path("mini-en").string(),
                "--model_dir",
                models_.string(),
                "--temperature_increment_on_fallback",
                "None",
                "--threads",
                "1"};
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env{"HOME=" + dir_.string()};
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    Ran batch(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> all{"batch"};
        all.insert(all.end(), args.begin(), args.end());
        const std::vector<std::string> model = model_args();
        all.insert(all.end(), model.begin(), model.end());
        return lumaro::whisper::test::run_captured(all, environment(env));
    }

    lumaro::testing_support::TempDir temp_;
    const fs::path& dir_ = temp_.path();
    const fs::path models_ = dir_ / "models";
};

// The documented hash, so that a user can tell which shard takes a file: FNV-1a, 64 bits.
uint64_t fnv1a_64(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

TEST(BatchShardHash, IsSixtyFourBitFnv1a) {
    // Published FNV-1a test vectors.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

struct ShardWay {
    const char* name;
    // The arguments and environment of shard i of n.
    std::vector<std::string> (*args)(int i, int n);
    std::vector<std::string> (*env)(int i, int n);
};
void PrintTo(const ShardWay& w, std::ostream* os) { *os << w.name; }

std::vector<std::string> none(int, int) { return {}; }

const ShardWay kShardWays[] = {
    {"option",
     [](int i, int n) {
         return std::vector<std::string>{"--shard", std::to_string(i) + "/" + std::to_string(n)};
     },
     none},
    // An array submitted as --array=1-N: its ids start at 1.
    {"slurm_array", none,
     [](int i, int n) {
         return std::vector<std::string>{"SLURM_ARRAY_TASK_ID=" + std::to_string(i + 1),
                                         "SLURM_ARRAY_TASK_COUNT=" + std::to_string(n), "SLURM_ARRAY_TASK_MIN=1",
                                         "SLURM_ARRAY_TASK_STEP=1"};
     }},
    {"kubernetes_indexed_job",
     [](int, int n) {
         return std::vector<std::string>{"--shards", std::to_string(n)};
     },
     [](int i, int) { return std::vector<std::string>{"JOB_COMPLETION_INDEX=" + std::to_string(i)}; }},
};

class BatchShardTest : public BatchTest, public testing::WithParamInterface<ShardWay> {};

// Each shard runs on its own, with no coordinator: together they do every file of the manifest once,
// each in the shard its name's hash gives.
TEST_P(BatchShardTest, ShardsOfAManifestCoverEveryFileExactlyOnce) {
    constexpr int kShards = 3;
    const std::vector<fs::path> inputs = make_inputs(10);
    const fs::path manifest = write_manifest(inputs);
    std::map<std::string, int> done_by;  // path -> the shard that did it
    int lines = 0;
    for (int i = 0; i < kShards; ++i) {
        std::vector<std::string> args{
            "--manifest",   manifest.string(),       "--root",          (dir_ / "in").string(),
            "--output_dir", (dir_ / "out").string(), "--output_format", "txt"};
        const std::vector<std::string> extra = GetParam().args(i, kShards);
        args.insert(args.end(), extra.begin(), extra.end());
        const Ran ran = batch(args, GetParam().env(i, kShards));
        ASSERT_EQ(ran.status, 0) << ran.err;
        for (const json& line : report_lines(ran.out)) {
            ++lines;
            EXPECT_EQ(line["status"], "done") << line;
            done_by[line["path"].get<std::string>()] = i;
        }
    }
    EXPECT_EQ(lines, static_cast<int>(inputs.size()));
    ASSERT_EQ(done_by.size(), inputs.size());
    for (const fs::path& p : inputs) {
        const std::string name = p.lexically_relative(dir_ / "in").generic_string();
        ASSERT_TRUE(done_by.count(p.string())) << p;
        EXPECT_EQ(done_by[p.string()], static_cast<int>(fnv1a_64(name) % kShards)) << name;
        EXPECT_TRUE(fs::exists(dir_ / "out" / fs::path(name).replace_extension(".txt"))) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, BatchShardTest, testing::ValuesIn(kShardWays),
                         lumaro::testing_support::row_name<ShardWay>);

struct Rerun {
    const char* name;
    std::vector<std::string> args;  // added to the first run's
    const char* status;             // of every file in the second run
};
void PrintTo(const Rerun& r, std::ostream* os) { *os << r.name; }

class BatchRerunTest : public BatchTest, public testing::WithParamInterface<Rerun> {};

// A second run skips what the first did with the same settings, leaving its files as they were, and
// does again what --force or other settings ask for.
TEST_P(BatchRerunTest, SkipsOnlyWhatIsDoneWithTheSameSettings) {
    const std::vector<std::string>& extra = GetParam().args;
    if (std::find(extra.begin(), extra.end(), "--vad") != extra.end() && !fs::exists(LUMARO_VAD_MODEL)) {
        if (std::getenv("CI") != nullptr) FAIL() << LUMARO_VAD_MODEL " is missing: scripts/setup.sh fetches it";
        GTEST_SKIP() << LUMARO_VAD_MODEL " not found (scripts/setup.sh fetches it)";
    }
    const std::vector<fs::path> inputs = make_inputs(4);
    const std::vector<std::string> first{(dir_ / "in").string(), "--output_dir", (dir_ / "out").string(),
                                         "--output_format", "json"};
    const Ran ran = batch(first);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto before = files_below(dir_ / "out");
    std::map<std::string, fs::file_time_type> times;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) times[e.path().string()] = e.last_write_time();

    std::vector<std::string> second = first;
    second.insert(second.end(), GetParam().args.begin(), GetParam().args.end());
    const Ran again = batch(second);
    ASSERT_EQ(again.status, 0) << again.err;
    const std::vector<json> lines = report_lines(again.out);
    ASSERT_EQ(lines.size(), inputs.size());
    for (const json& line : lines) {
        EXPECT_EQ(line["status"], GetParam().status) << line;
        EXPECT_GT(line["audio_seconds"].get<double>(), 1.0) << line;
    }
    if (std::string(GetParam().status) == "skipped") {
        EXPECT_EQ(files_below(dir_ / "out"), before);
        for (const auto& [path, time] : times) EXPECT_EQ(fs::last_write_time(path), time) << path;
    }
}

const Rerun kReruns[] = {
    {"same_settings", {}, "skipped"},
    {"forced", {"--force"}, "done"},
    {"another_language", {"--language", "de"}, "done"},
    {"another_format", {"--output_format", "srt"}, "done"},
    {"word_timings", {"--word_timestamps", "True"}, "done"},
    {"int8_products", {"--compute_type", "int8"}, "done"},
    {"float32_named", {"--compute_type", "float32"}, "skipped"},
    {"skipping_silence", {"--vad", "True"}, "done"},
};
INSTANTIATE_TEST_SUITE_P(Reruns, BatchRerunTest, testing::ValuesIn(kReruns), lumaro::testing_support::row_name<Rerun>);

// Formats written with the same settings stay done: json, then srt, then both are skipped.
TEST_F(BatchTest, RemembersEveryFormatWrittenWithTheSameSettings) {
    make_inputs(2);
    const std::vector<std::string> base{(dir_ / "in").string(), "--output_dir", (dir_ / "out").string(),
                                        "--output_format"};
    for (const char* format : {"json", "srt"}) {
        std::vector<std::string> args = base;
        args.push_back(format);
        ASSERT_EQ(batch(args).status, 0);
    }
    for (const char* format : {"json", "srt"}) {
        std::vector<std::string> args = base;
        args.push_back(format);
        const Ran ran = batch(args);
        for (const json& line : report_lines(ran.out)) EXPECT_EQ(line["status"], "skipped") << format << " " << line;
    }
}

struct Interruption {
    const char* name;
    int signal;
    bool caught;  // the run stops itself after the file in hand, with status 3
};
void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class BatchInterruptTest : public BatchTest, public testing::WithParamInterface<Interruption> {};

// A run ended midway (killed outright, or stopped as Slurm stops a job) leaves only whole outputs; the
// same command then does the rest, and the result is what one uninterrupted run gives.
TEST_P(BatchInterruptTest, ResumesWithoutPartialOutputs) {
    const std::vector<fs::path> inputs = make_inputs(8, "long_a");
    const auto args_for = [&](const fs::path& out) {
        std::vector<std::string> args{"batch",    (dir_ / "in").string(),          "--output_dir", out.string(),
                                      "--report", (dir_ / "report.jsonl").string()};
        const std::vector<std::string> model = model_args();
        args.insert(args.end(), model.begin(), model.end());
        return args;
    };
    {
        auto child = lumaro::base::ChildProcess::spawn({.program = LUMARO_WHISPER_BIN,
                                                        .args = args_for(dir_ / "out"),
                                                        .in = lumaro::base::Stdio::null,
                                                        .err = lumaro::base::Stdio::null,
                                                        .environment = environment()});
        ASSERT_TRUE(child);
        // Stopped as soon as its first file is reported, with the others still to do.
        while (read_file(dir_ / "report.jsonl").find('\n') == std::string::npos && !child->has_exited())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(child->pid(), GetParam().signal);
        const auto status = child->wait();
        ASSERT_TRUE(status);
        if (GetParam().caught) {
            ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
            EXPECT_EQ(WEXITSTATUS(*status), 3);
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status));
        }
    }
    const std::vector<json> first = report_lines(read_file(dir_ / "report.jsonl"));
    std::set<std::string> done_first;
    for (const json& line : first)
        if (line["status"] == "done") done_first.insert(line["path"].get<std::string>());
    ASSERT_GE(done_first.size(), 1u);
    ASSERT_LT(done_first.size(), inputs.size());
    for (const auto& [name, bytes] : files_below(dir_ / "out")) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a temporary file was left: " << name;
        if (fs::path(name).extension() == ".json") {
            EXPECT_TRUE(json::accept(bytes)) << "a partial output: " << name;
        }
    }

    const Ran resumed = lumaro::whisper::test::run_captured(args_for(dir_ / "out"), environment());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::vector<json> second = report_lines(read_file(dir_ / "report.jsonl"));
    ASSERT_EQ(second.size(), inputs.size());
    for (const json& line : second)
        EXPECT_EQ(line["status"], done_first.count(line["path"].get<std::string>()) ? "skipped" : "done") << line;

    const Ran whole = lumaro::whisper::test::run_captured(args_for(dir_ / "whole"), environment());
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(files_below(dir_ / "out"), files_below(dir_ / "whole"));
}

const Interruption kInterruptions[] = {
    {"killed", SIGKILL, false}, {"terminated", SIGTERM, true}, {"interrupted", SIGINT, true}};
INSTANTIATE_TEST_SUITE_P(Signals, BatchInterruptTest, testing::ValuesIn(kInterruptions),
                         lumaro::testing_support::row_name<Interruption>);

// Files that cannot be transcribed fail one by one, each with its reason; the others are done.
TEST_F(BatchTest, ABadFileFailsAloneWithItsReason) {
    const std::vector<fs::path> good = make_inputs(2);
    write_file(dir_ / "in" / "notes.wav", "not a recording");
    fs::create_directories(dir_ / "twins");
    fs::copy_file(good[0], dir_ / "twins" / "take.wav");
    fs::copy_file(good[1], dir_ / "twins" / "take.flac");
    write_file(dir_ / "list.txt", good[0].string() + "\n" + (dir_ / "in" / "notes.wav").string() + "\n" +
                                      (dir_ / "in" / "gone.wav").string() + "\n" + good[1].string() + "\n");
    const Ran ran = batch({"--manifest", (dir_ / "list.txt").string(), (dir_ / "twins").string(), "--output_dir",
                           (dir_ / "out").string(), "--output_format", "json"});
    EXPECT_EQ(ran.status, 3) << ran.err;
    const std::map<std::string, std::pair<std::string, std::string>> want{
        {good[0].string(), {"done", ""}},
        {good[1].string(), {"done", ""}},
        {(dir_ / "in" / "notes.wav").string(), {"failed", "not an audio or video file"}},
        {(dir_ / "in" / "gone.wav").string(), {"failed", "No such file or directory"}},
        {(dir_ / "twins" / "take.flac").string(), {"failed", "would be those of"}},
        {(dir_ / "twins" / "take.wav").string(), {"failed", "would be those of"}},
    };
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const json& line : report_lines(ran.out)) {
        const std::string error = line["error"].is_null() ? "" : line["error"].get<std::string>();
        got[line["path"].get<std::string>()] = {line["status"].get<std::string>(), error};
        EXPECT_EQ(line["error"].is_null(), line["status"] == "done") << line;
    }
    ASSERT_EQ(got.size(), want.size()) << ran.out;
    for (const auto& [path, status_error] : want) {
        SCOPED_TRACE(path);
        EXPECT_EQ(got[path].first, status_error.first);
        EXPECT_NE(got[path].second.find(status_error.second), std::string::npos) << got[path].second;
    }
    // Not on a terminal, progress is a plain line a file, failures with their reason.
    EXPECT_NE(ran.err.find("failed " + (dir_ / "in" / "gone.wav").string() + ": cannot read the file"),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(ran.err.find('\r'), std::string::npos) << ran.err;
    // Only the good files have outputs.
    std::set<std::string> visible;
    for (const auto& [name, bytes] : files_below(dir_ / "out"))
        if (fs::path(name).filename().string()[0] != '.') visible.insert(name);
    EXPECT_EQ(visible, (std::set<std::string>{"clip0.json", "clip1.json"}));
}

// With --output_dir the outputs mirror the folder tree, without it they lie beside each input; the
// json is what transcribe writes for the same file and settings.
TEST_F(BatchTest, MirrorsTheTreeOrWritesBesideTheInputs) {
    const std::vector<fs::path> inputs = make_inputs(4);
    write_file(dir_ / "in" / "f0" / "readme.txt", "not media: left out of the folder");
    ASSERT_EQ(
        batch({(dir_ / "in").string(), "--output_dir", (dir_ / "out").string(), "--output_format", "json"}).status, 0);
    ASSERT_EQ(batch({(dir_ / "in").string(), "--output_format", "txt"}).status, 0);
    for (const fs::path& p : inputs) {
        const fs::path name = p.lexically_relative(dir_ / "in");
        EXPECT_TRUE(fs::exists(dir_ / "out" / fs::path(name).replace_extension(".json"))) << name;
        EXPECT_TRUE(fs::exists(fs::path(p).replace_extension(".txt"))) << p;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out" / "f0" / "readme.json"));

    std::vector<std::string> args{
        "transcribe", inputs[0].string(), "--output_dir", (dir_ / "single").string(), "--output_format", "json"};
    const std::vector<std::string> model = model_args();
    args.insert(args.end(), model.begin(), model.end());
    ASSERT_EQ(lumaro::whisper::test::run_captured(args, environment()).status, 0);
    EXPECT_EQ(read_file(dir_ / "out" / "f0" / "clip0.json"), read_file(dir_ / "single" / "clip0.json"));
}

// On a terminal, progress is one bar redrawn in place, with the files done and the time left, and
// the summary at the end; no log lines.
TEST_F(BatchTest, DrawsABarWithTheTimeLeftOnATerminal) {
    make_inputs(6, "long_a");
    const lumaro::base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    std::optional<lumaro::base::ChildProcess> child;
    {
        // The child's standard error is the terminal's other end: it inherits this process's fd 2.
        const lumaro::base::UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(terminal.valid());
        const lumaro::base::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        ::dup2(terminal.get(), STDERR_FILENO);
        std::vector<std::string> args{"batch", (dir_ / "in").string(), "--output_dir", (dir_ / "out").string()};
        const std::vector<std::string> model = model_args();
        args.insert(args.end(), model.begin(), model.end());
        auto spawned = lumaro::base::ChildProcess::spawn({.program = LUMARO_WHISPER_BIN,
                                                          .args = args,
                                                          .in = lumaro::base::Stdio::null,
                                                          .out = lumaro::base::Stdio::null,
                                                          .environment = environment()});
        ::dup2(saved.get(), STDERR_FILENO);
        ASSERT_TRUE(spawned);
        child.emplace(std::move(*spawned));
    }
    // Read until the child's end of the terminal closes (EIO).
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = ::read(master.get(), buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    const auto status = child->wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << shown;
    EXPECT_NE(shown.find("\r[####"), std::string::npos) << shown;
    EXPECT_NE(shown.find("] 6/6 files"), std::string::npos) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex(R"(about [0-9]+:[0-9]{2} left)"))) << shown;
    EXPECT_NE(shown.find("6 done, 0 skipped, 0 failed"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[1/6] done"), std::string::npos) << shown;
}

// The model is never downloaded: a missing one stops the run, naming the folder, before any request.
TEST_F(BatchTest, NeverDownloadsAMissingModel) {
    make_inputs(1);
    lumaro::testing_support::TestHttpServer server;
    const Ran ran =
        lumaro::whisper::test::run_captured({"batch", (dir_ / "in").string(), "--model", "tiny", "--model_dir",
                                             (dir_ / "empty").string(), "--output_dir", (dir_ / "out").string()},
                                            environment({"LUMARO_WHISPER_DOWNLOAD_BASE=" + server.base_url()}));
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("is not on this computer"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find((dir_ / "empty").string()), std::string::npos) << ran.err;
    EXPECT_EQ(server.requests(), 0);
}

// A report that cannot be written (a full disk) stops the run: it would go on with no record of
// what failed.
TEST_F(BatchTest, StopsWhenTheReportCannotBeWritten) {
    make_inputs(3);
    const Ran ran = batch({(dir_ / "in").string(), "--output_dir", (dir_ / "out").string(), "--report", "/dev/full"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("cannot write the report \"/dev/full\""), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("[2/3]"), std::string::npos) << ran.err;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for the test's folder
    std::vector<std::string> env;
    const char* message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class BatchUsageTest : public BatchTest, public testing::WithParamInterface<UsageCase> {};

// Bad usage is answered with status 2 and what to change, before any file is worked on.
TEST_P(BatchUsageTest, IsRefusedWithStatus2) {
    make_inputs(1);
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (const auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir_.string());
        args.push_back(a);
    }
    const Ran ran = batch(args, GetParam().env);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find(GetParam().message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

const UsageCase kUsage[] = {
    {"no_input", {"--output_dir", "{dir}/out"}, {}, "no input given"},
    {"shard_past_the_count", {"{dir}/in", "--shard", "3/3"}, {}, "--shard takes I/N"},
    {"shard_without_a_count", {"{dir}/in", "--shard", "1"}, {}, "--shard takes I/N"},
    {"unreadable_manifest", {"--manifest", "{dir}/nothing.txt"}, {}, "cannot read the manifest"},
    {"input_outside_the_root", {"{dir}/in", "--root", "{dir}/elsewhere"}, {}, "is not inside --root"},
    {"indexed_job_without_its_size", {"{dir}/in"}, {"JOB_COMPLETION_INDEX=1"}, "--shards N"},
    {"array_task_without_a_count", {"{dir}/in"}, {"SLURM_ARRAY_TASK_ID=1"}, "SLURM_ARRAY_TASK_COUNT"},
    {"array_task_off_its_range",
     {"{dir}/in"},
     {"SLURM_ARRAY_TASK_ID=7", "SLURM_ARRAY_TASK_COUNT=2", "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_STEP=1"},
     "submit the array as a range"},
    {"flag_with_a_value", {"{dir}/in", "--force=True"}, {}, "--force takes no value"},
    {"unknown_option", {"{dir}/in", "--resume"}, {}, "unknown option --resume"},
    {"unknown_compute_type", {"{dir}/in", "--compute_type", "int4"}, {}, "--compute_type takes float32"},
};
INSTANTIATE_TEST_SUITE_P(Cases, BatchUsageTest, testing::ValuesIn(kUsage),
                         lumaro::testing_support::row_name<UsageCase>);

}  // namespace
