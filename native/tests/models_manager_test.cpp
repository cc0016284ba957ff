// The models manager's commands over a model folder of the test's own and a
// local HTTP server: the listing, downloads reported as events, cancel,
// delete and import.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "handler_test_support.h"
#include "lumaro/test_http_server.h"
#include "lumaro/testing_support.h"
#include "models/commands.h"
#include "models/model_manager.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Served;
using testing_support::TempDir;
using testing_support::TestHttpServer;

constexpr uint64_t kTinySize = 75572083;  // the official tiny.pt's length

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file of the given length whose bytes are all zero, without writing them.
void make_sparse_file(const fs::path& path, uint64_t size) {
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

struct EventDetail {
    std::string model, state, message;
    double received = 0, total = 0;
};

// Collects the "download" events the manager sends, and waits for the last.
class DownloadEvents final : public EventSink {
public:
    void send(std::string_view name, std::string detail_json) override {
        EXPECT_EQ(name, "download");
        const json d = json::parse(detail_json);
        std::lock_guard lock(mutex_);
        events_.push_back({d.at("model"), d.at("state"), d.at("message"), d.at("receivedBytes"), d.at("totalBytes")});
    }
    std::vector<EventDetail> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Polls, since the download runs on a thread of the manager's.
    EventDetail wait_for_end() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!events_.empty()) {
                    const std::string& state = events_.back().state;
                    if (state == "done" || state == "failed" || state == "cancelled") return events_.back();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<EventDetail> events_;
};

class Models : public testing::Test {
protected:
    ModelManagerOptions options() {
        ModelManagerOptions o;
        o.folder = dir_.path() / "whisper";
        o.base_url = server_.base_url();
        o.stall_timeout = std::chrono::milliseconds(300);
        o.verified_record = dir_.path() / "verified.json";
        return o;
    }
    CommandOutcome call(ModelManager& models, std::string_view name, const json& args = json::object()) {
        AppServices app{recording_, transcriber_, paths_, events_};
        app.models = &models;
        return run_command(app, name, args_from_json(args));
    }
    static json reply_json(const CommandOutcome& outcome) {
        const auto* text = std::get_if<std::string>(&outcome.value());
        return text ? json::parse(*text) : json();
    }
    static std::string failure(const CommandOutcome& outcome) {
        const auto* f = std::get_if<Failure>(&outcome.value());
        return f ? f->message : "";
    }
    json model_entry(ModelManager& models, const std::string& name) {
        const json list = reply_json(call(models, "list_models"));
        for (const json& m : list.at("models"))
            if (m.at("name") == name) return m;
        return json();
    }
    TempDir dir_;
    TestHttpServer server_;
    DownloadEvents events_;
    ScriptPaths paths_;
    RecordingState recording_{paths_};
    testing_support::NoTranscriber transcriber_;
};

TEST_F(Models, ListsTheTableWithSizesTheFolderAndItsFreeSpace) {
    ModelManagerOptions o = options();
    o.free_space = [](const fs::path&) -> uint64_t { return 123456789; };
    ModelManager models(o, events_);
    const json list = reply_json(call(models, "list_models"));
    EXPECT_EQ(list.at("folder"), (dir_.path() / "whisper").string());
    EXPECT_EQ(list.at("freeBytes"), 123456789u);
    std::vector<std::string> names;
    for (const json& m : list.at("models")) {
        names.push_back(m.at("name"));
        EXPECT_FALSE(m.at("installed").get<bool>()) << m.dump();
        EXPECT_FALSE(m.at("label").get<std::string>().empty());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tiny.en", "tiny", "base.en", "base", "small.en", "small", "medium.en",
                                               "medium", "large-v1", "large-v2", "large", "turbo"}));
    const json base = model_entry(models, "base");
    EXPECT_EQ(base.at("sizeBytes"), 145262807u);
    EXPECT_EQ(base.at("label"), "Base");
    EXPECT_TRUE(base.at("multilingual").get<bool>());
    EXPECT_FALSE(model_entry(models, "base.en").at("multilingual").get<bool>());
    EXPECT_EQ(model_entry(models, "base.en").at("label"), "Base English");
}

TEST_F(Models, AFileOfTheRightSizeIsHashedOnceAndTheVerdictRemembered) {
    const fs::path folder = dir_.path() / "whisper";
    fs::create_directories(folder);
    std::ofstream(folder / "multilingual.tiktoken") << "vocabulary";
    make_sparse_file(folder / "tiny.pt", kTinySize);
    {
        ModelManager models(options(), events_);
        EXPECT_FALSE(model_entry(models, "tiny").at("installed").get<bool>());  // zeros: not the official file
    }
    const json record = json::parse(read_file(dir_.path() / "verified.json"));
    EXPECT_EQ(record.at("tiny.pt").at("size"), kTinySize);
    EXPECT_FALSE(record.at("tiny.pt").at("official").get<bool>());

    // A verdict for this size and time is taken as it is: here one that says official.
    json changed = record;
    changed["tiny.pt"]["official"] = true;
    std::ofstream(dir_.path() / "verified.json") << changed.dump();
    {
        ModelManager models(options(), events_);
        EXPECT_TRUE(model_entry(models, "tiny").at("installed").get<bool>());
        // The same file without its vocabulary is not installed.
        fs::remove(folder / "multilingual.tiktoken");
        EXPECT_FALSE(model_entry(models, "tiny").at("installed").get<bool>());
    }
    // A file changed since its check is checked again.
    std::ofstream(folder / "multilingual.tiktoken") << "vocabulary";
    fs::last_write_time(folder / "tiny.pt", fs::last_write_time(folder / "tiny.pt") - std::chrono::hours(1));
    ModelManager models(options(), events_);
    EXPECT_FALSE(model_entry(models, "tiny").at("installed").get<bool>());
}

TEST_F(Models, AFileOfTheWrongSizeIsPresentButNotInstalledAndNeverHashed) {
    const fs::path folder = dir_.path() / "whisper";
    fs::create_directories(folder);
    std::ofstream(folder / "multilingual.tiktoken") << "vocabulary";
    std::ofstream(folder / "base.pt") << "too short";
    std::ofstream(folder / "base.en.pt") << "no vocabulary for it";
    ModelManager models(options(), events_);
    EXPECT_FALSE(model_entry(models, "base").at("installed").get<bool>());
    EXPECT_TRUE(model_entry(models, "base").at("present").get<bool>());
    EXPECT_FALSE(model_entry(models, "base.en").at("present").get<bool>());
    EXPECT_FALSE(model_entry(models, "small").at("present").get<bool>());
    EXPECT_FALSE(fs::exists(dir_.path() / "verified.json"));
}

TEST_F(Models, DownloadReturnsAtOnceAndReportsItsProgressInOrder) {
    // Not the official bytes: the download runs twice, then fails its check.
    server_.set("/tiny.pt", {std::string(400000, 'x')});
    ModelManager models(options(), events_);
    EXPECT_EQ(call(models, "download_model", {{"modelName", "tiny"}}), CommandOutcome::nothing());
    const EventDetail end = events_.wait_for_end();
    EXPECT_EQ(end.state, "failed");
    EXPECT_EQ(end.message, "The download of \"tiny\" failed its SHA-256 check");
    const auto events = events_.events();
    double previous = 0;
    bool restarted = false;
    std::vector<std::string> states;
    for (const EventDetail& e : events) {
        EXPECT_EQ(e.model, "tiny");
        if (states.empty() || states.back() != e.state) states.push_back(e.state);
        if (!e.message.empty() && e.state == "running") {
            EXPECT_EQ(e.message, "The download of \"tiny\" failed its SHA-256 check; starting over");
            restarted = true;
            previous = 0;
            continue;
        }
        if (e.state == "running" || e.state == "verifying") {
            EXPECT_GE(e.received, previous);
            previous = e.received;
        }
    }
    EXPECT_TRUE(restarted);
    EXPECT_EQ(states, (std::vector<std::string>{"running", "verifying", "running", "verifying", "failed"}));
    EXPECT_FALSE(fs::exists(dir_.path() / "whisper" / "tiny.pt"));
}

TEST_F(Models, CancelEndsARunningDownloadAndKeepsItsPart) {
    Served slow{std::string(400000, 'x')};
    slow.send_bytes = 100000;
    slow.hang = true;
    server_.set("/tiny.pt", slow);
    ModelManagerOptions o = options();
    o.stall_timeout = std::chrono::seconds(60);  // only the cancel ends it
    ModelManager models(o, events_);
    ASSERT_EQ(call(models, "download_model", {{"modelName", "tiny"}}), CommandOutcome::nothing());
    EXPECT_EQ(failure(call(models, "download_model", {{"modelName", "tiny"}})),
              "The model \"tiny\" is already being downloaded");
    // Cancelled once the first bytes are in the part.
    while (!fs::exists(dir_.path() / "whisper" / "tiny.pt.part") ||
           fs::file_size(dir_.path() / "whisper" / "tiny.pt.part") < 100000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(model_entry(models, "tiny").at("downloading").get<bool>());
    EXPECT_EQ(failure(call(models, "delete_model", {{"modelName", "tiny"}})),
              "The model \"tiny\" is being downloaded; cancel the download first");
    EXPECT_EQ(call(models, "cancel_download", {{"modelName", "tiny"}}), CommandOutcome::nothing());
    const EventDetail end = events_.wait_for_end();
    EXPECT_EQ(end.state, "cancelled");
    EXPECT_EQ(end.message, "The download of \"tiny\" was cancelled");
    EXPECT_EQ(end.received, 100000);
    models.wait_idle();
    const json tiny = model_entry(models, "tiny");
    EXPECT_EQ(tiny.at("partialBytes"), 100000u);
    EXPECT_FALSE(tiny.at("downloading").get<bool>());
    EXPECT_EQ(failure(call(models, "cancel_download", {{"modelName", "tiny"}})),
              "The model \"tiny\" is not being downloaded");
}

TEST_F(Models, AResumedDownloadCountsFromThePartAlreadyHeld) {
    Served slow{std::string(400000, 'x')};
    slow.send_bytes = 100000;
    slow.hang = true;
    server_.set("/tiny.pt", slow);
    fs::create_directories(dir_.path() / "whisper");
    std::ofstream(dir_.path() / "whisper" / "tiny.pt.part", std::ios::binary) << std::string(150000, 'x');
    ModelManagerOptions o = options();
    o.stall_timeout = std::chrono::seconds(60);
    ModelManager models(o, events_);
    ASSERT_EQ(call(models, "download_model", {{"modelName", "tiny"}}), CommandOutcome::nothing());
    while (events_.events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Not 0: the bar would jump back before counting on from the part.
    EXPECT_EQ(events_.events().front().state, "running");
    EXPECT_EQ(events_.events().front().received, 150000);
    EXPECT_EQ(call(models, "cancel_download", {{"modelName", "tiny"}}), CommandOutcome::nothing());
    EXPECT_EQ(events_.wait_for_end().state, "cancelled");
    for (const EventDetail& e : events_.events()) EXPECT_GE(e.received, 150000) << e.state;
}

struct FailedDownload {
    std::string name;
    std::string model;
    std::string base_url;  // empty: the test server
    uint64_t free_space;   // 0: the file system's
    std::string expected;  // <folder> stands for the model folder, <server> for the server's address
};

class ModelsFailing : public Models, public testing::WithParamInterface<FailedDownload> {};

TEST_P(ModelsFailing, EndWithAFailedEventNamingTheModel) {
    const FailedDownload& c = GetParam();
    Served silent;
    silent.hang = true;
    silent.send_bytes = 0;
    server_.set("/base.en.pt", silent);
    ModelManagerOptions o = options();
    if (!c.base_url.empty()) o.base_url = c.base_url;
    if (c.free_space > 0) o.free_space = [&](const fs::path&) { return c.free_space; };
    ModelManager models(o, events_);
    ASSERT_EQ(call(models, "download_model", {{"modelName", c.model}}), CommandOutcome::nothing());
    const EventDetail end = events_.wait_for_end();
    std::string expected = c.expected;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"<folder>", o.folder.string()},
                                     std::pair<std::string, std::string>{"<server>", server_.base_url()}}) {
        if (const auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(end.state, "failed");
    EXPECT_EQ(end.message, expected);
    EXPECT_FALSE(fs::exists(o.folder / "base.pt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelsFailing,
    testing::Values(
        FailedDownload{"offline", "base", "http://127.0.0.1:1", 0,
                       "The download of \"base\" failed: Can't reach the model server. Check the connection, or "
                       "download base.pt from http://127.0.0.1:1/base.pt into <folder>"},
        FailedDownload{"not_found", "base", "", 0,
                       "The download of \"base\" failed: cannot download base.pt from "
                       "<server>/base.pt: the server has no such file (HTTP 404)"},
        FailedDownload{"stalled", "base.en", "", 0, "The download of \"base.en\" stalled (no data for 0.3 s)"},
        FailedDownload{"no_space", "small", "", 80 * 1024 * 1024,
                       "Not enough space in <folder>: small needs 462 MB, 80 MB free"}),
    testing_support::row_name<FailedDownload>);

TEST_F(Models, NotEnoughSpaceIsToldBeforeAnyRequest) {
    ModelManagerOptions o = options();
    o.free_space = [](const fs::path&) -> uint64_t { return 80 * 1024 * 1024; };
    ModelManager models(o, events_);
    ASSERT_EQ(call(models, "download_model", {{"modelName", "base"}}), CommandOutcome::nothing());
    EXPECT_EQ(events_.wait_for_end().message,
              "Not enough space in " + o.folder.string() + ": base needs 139 MB, 80 MB free");
    EXPECT_EQ(server_.requests(), 0);
    EXPECT_FALSE(fs::exists(o.folder / "base.pt.part"));
}

TEST_F(Models, UnknownNamesAreRefusedAtOnce) {
    ModelManager models(options(), events_);
    for (const char* command : {"download_model", "delete_model"})
        EXPECT_EQ(failure(call(models, command, {{"modelName", "huge"}})), "Unknown model \"huge\"") << command;
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(Models, DeleteFreesTheFileAndItsPartAndForgetsItsCheck) {
    const fs::path folder = dir_.path() / "whisper";
    fs::create_directories(folder);
    std::ofstream(folder / "multilingual.tiktoken") << "vocabulary";
    std::ofstream(folder / "base.pt", std::ios::binary) << std::string(5000, 'b');
    std::ofstream(folder / "base.pt.part", std::ios::binary) << std::string(70, 'p');
    ModelManager models(options(), events_);
    EXPECT_EQ(reply_json(call(models, "delete_model", {{"modelName", "base"}})), json({{"freedBytes", 5070}}));
    EXPECT_FALSE(fs::exists(folder / "base.pt"));
    EXPECT_FALSE(fs::exists(folder / "base.pt.part"));
    EXPECT_TRUE(fs::exists(folder / "multilingual.tiktoken"));  // other models use it
    EXPECT_EQ(model_entry(models, "base").at("partialBytes"), 0u);
}

TEST_F(Models, ImportCopiesAReadableCheckpointAndRefusesAnythingElse) {
    const fs::path checkpoint = fs::path(LUMARO_SHARED_DIR) / "whisper-fixtures" / "checkpoints" / "mini-en.pt";
    if (!fs::exists(checkpoint)) GTEST_SKIP() << "no shared fixtures at " << checkpoint;
    ModelManager models(options(), events_);
    const fs::path own = dir_.path() / "my-model.pt";
    fs::copy_file(checkpoint, own);
    EXPECT_EQ(reply_json(call(models, "import_model", {{"sourcePath", own.string()}})),
              json({{"fileName", "my-model.pt"}}));
    EXPECT_EQ(read_file(dir_.path() / "whisper" / "my-model.pt"), read_file(checkpoint));

    const fs::path text = dir_.path() / "notes.pt";
    std::ofstream(text) << "not a model";
    EXPECT_EQ(failure(call(models, "import_model", {{"sourcePath", text.string()}}))
                  .rfind("Cannot add notes.pt: it is not a readable Whisper model", 0),
              0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "whisper" / "notes.pt"));
    EXPECT_EQ(failure(call(models, "import_model", {{"sourcePath", (dir_.path() / "absent.pt").string()}}))
                  .rfind("Cannot add absent.pt: it is not a readable Whisper model", 0),
              0u);
}

TEST_F(Models, AModelFileWithoutItsVocabularySaysThatIsWhatIsMissing) {
    const fs::path folder = dir_.path() / "whisper";
    fs::create_directories(folder);
    std::ofstream(folder / "base.pt", std::ios::binary) << std::string(5000, 'b');
    ModelManager models(options(), events_);
    EXPECT_TRUE(model_entry(models, "base").at("vocabularyMissing").get<bool>());
    EXPECT_FALSE(model_entry(models, "base").at("present").get<bool>());
    // Another model's vocabulary is not this one's.
    std::ofstream(folder / "gpt2.tiktoken") << "vocabulary";
    EXPECT_TRUE(model_entry(models, "base").at("vocabularyMissing").get<bool>());
    std::ofstream(folder / "multilingual.tiktoken") << "vocabulary";
    EXPECT_FALSE(model_entry(models, "base").at("vocabularyMissing").get<bool>());
    // Nothing of the model at all is not a missing vocabulary.
    EXPECT_FALSE(model_entry(models, "small").at("vocabularyMissing").get<bool>());
}

TEST_F(Models, CheckpointsOfTheUsersOwnAreListedAfterTheTableByTheirNames) {
    const fs::path fixtures = fs::path(LUMARO_SHARED_DIR) / "whisper-fixtures" / "checkpoints";
    if (!fs::exists(fixtures / "mini-en.pt")) GTEST_SKIP() << "no shared fixtures at " << fixtures;
    ModelManager models(options(), events_);
    const fs::path imported = dir_.path() / "my-own.pt";
    fs::copy_file(fixtures / "mini-multi.pt", imported);
    ASSERT_EQ(reply_json(call(models, "import_model", {{"sourcePath", imported.string()}})),
              json({{"fileName", "my-own.pt"}}));
    const fs::path folder = dir_.path() / "whisper";
    fs::copy_file(fixtures / "mini-en.pt", folder / "english-only.pt");
    // Neither of these can be run or chosen.
    std::ofstream(folder / "broken.pt") << "not a model";
    std::ofstream(folder / "notes.txt") << "not a model either";

    json own = model_entry(models, "my-own");
    ASSERT_FALSE(own.is_null());
    EXPECT_EQ(own.at("label"), "my-own (your own)");
    EXPECT_EQ(own.at("sizeBytes"), fs::file_size(imported));
    EXPECT_TRUE(own.at("own").get<bool>());
    EXPECT_TRUE(own.at("multilingual").get<bool>());
    // Without its vocabulary it cannot run yet.
    EXPECT_FALSE(own.at("present").get<bool>());
    std::ofstream(folder / "multilingual.tiktoken") << "vocabulary";
    EXPECT_TRUE(model_entry(models, "my-own").at("present").get<bool>());
    EXPECT_FALSE(model_entry(models, "english-only").at("multilingual").get<bool>());
    EXPECT_TRUE(model_entry(models, "broken").is_null());

    const json list = reply_json(call(models, "list_models"));
    std::vector<std::string> names;
    for (const json& m : list.at("models")) names.push_back(m.at("name"));
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"english-only", "my-own"}));

    // A name the menus could not offer is refused at the door.
    const fs::path spaced = dir_.path() / "my model.pt";
    fs::copy_file(fixtures / "mini-en.pt", spaced);
    EXPECT_EQ(failure(call(models, "import_model", {{"sourcePath", spaced.string()}}))
                  .rfind("Cannot add my model.pt: rename it first", 0),
              0u);
}

TEST_F(Models, WithoutAManagerTheCommandsFailPlainly) {
    AppServices app{recording_, transcriber_, paths_, events_};
    EXPECT_EQ(run_command(app, "list_models", {}), CommandOutcome::failure("The models manager is not available"));
}

}  // namespace
}  // namespace lumaro
