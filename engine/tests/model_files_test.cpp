#include "lumaro/model_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checkpoint.h"
#include "checkpoint_writer.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/testing_support.h"
#include "sha256.h"
#include "lumaro/test_http_server.h"

namespace lumaro::whisper {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
const fs::path kAssets = fs::path(LUMARO_SHARED_DIR) / "whisper-assets";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> folder_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ModelTable, AliasesShareTheirFiles) {
    const ModelInfo* large = find_model("large");
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->file_name, "large-v3.pt");
    EXPECT_EQ(large->sha256, find_model("large-v3")->sha256);
    const ModelInfo* turbo = find_model("turbo");
    ASSERT_NE(turbo, nullptr);
    EXPECT_EQ(turbo->file_name, "large-v3-turbo.pt");
    EXPECT_FALSE(find_model("base.en")->multilingual);
    EXPECT_TRUE(find_model("base")->multilingual);
    EXPECT_EQ(large->alignment_heads, find_model("large-v3")->alignment_heads);
    EXPECT_EQ(turbo->url, find_model("large-v3-turbo")->url);
    EXPECT_EQ(find_model("huge"), nullptr);
    EXPECT_EQ(find_model(""), nullptr);
}

TEST(ModelTable, MatchesThePublishedList) {
    const fs::path list = kAssets / "models.json";
    if (!fs::exists(list)) GTEST_SKIP() << "no shared assets at " << kAssets;
    std::ifstream in(list);
    const auto json = nlohmann::json::parse(in);
    ASSERT_EQ(json.at("models").size(), official_models().size());
    for (const auto& model : json.at("models")) {
        const std::string name = model.at("name");
        const ModelInfo* info = find_model(name);
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->file_name, model.at("file_name").get<std::string>()) << name;
        EXPECT_EQ(info->url, model.at("url").get<std::string>()) << name;
        EXPECT_EQ(info->sha256, model.at("sha256").get<std::string>()) << name;
        EXPECT_EQ(info->multilingual, !model.at("english_only").get<bool>()) << name;
        if (model.contains("size_bytes")) {
            EXPECT_EQ(info->size_bytes, model.at("size_bytes").get<uint64_t>()) << name;
        }
        const auto& dims = model.at("dims");
        EXPECT_EQ(info->dims.n_mels, dims.at("n_mels").get<int>()) << name;
        EXPECT_EQ(info->dims.n_vocab, dims.at("n_vocab").get<int>()) << name;
        EXPECT_EQ(info->dims.n_audio_state, dims.at("n_audio_state").get<int>()) << name;
        EXPECT_EQ(info->dims.n_text_layer, dims.at("n_text_layer").get<int>()) << name;
        EXPECT_EQ(info->dims.n_text_head, dims.at("n_text_head").get<int>()) << name;
        // The heads as "layer:head", from the reference's flat indices over (n_text_layer, n_text_head).
        std::string heads;
        for (const auto& index : model.at("alignment_heads_true_flat_indices")) {
            const int flat = index.get<int>(), columns = dims.at("n_text_head").get<int>();
            heads += (heads.empty() ? "" : " ") + std::to_string(flat / columns) + ":" + std::to_string(flat % columns);
        }
        EXPECT_EQ(info->alignment_heads, heads) << name;
    }
    for (const auto& vocabulary : json.at("vocabularies")) {
        const bool multilingual = vocabulary.at("file_name") == "multilingual.tiktoken";
        const VocabularyInfo& info = vocabulary_info(multilingual);
        EXPECT_EQ(info.file_name, vocabulary.at("file_name").get<std::string>());
        EXPECT_EQ(info.url, vocabulary.at("url").get<std::string>());
        EXPECT_EQ(info.sha256, vocabulary.at("sha256").get<std::string>());
    }
}

// A stand-in model entry whose hash is that of the bytes the test serves.
struct FakeModel {
    std::string content = std::string(300000, 'w') + "end";
    std::string sha256 = sha256_hex(content);
    uint64_t size_bytes = 0;  // unknown to the table unless a test says otherwise
    ModelInfo info() const {
        ModelInfo info{.name = "tiny", .sha256 = sha256, .size_bytes = size_bytes};
        info.file_name = "tiny.pt";
        info.url = "http://invalid.invalid/tiny.pt";
        return info;
    }
};

class Download : public testing::Test {
protected:
    DownloadOptions options() {
        DownloadOptions o;
        o.base_url = server_.base_url();
        o.progress = [this](int percent) { percents_.push_back(percent); };
        o.status = [this](const DownloadStatus& s) { statuses_.push_back(s); };
        o.status_interval = std::chrono::milliseconds(0);
        o.stall_timeout = std::chrono::milliseconds(300);
        return o;
    }
    std::string failure(const DownloadOptions& o) {
        const Result<fs::path> placed = ensure_model_file(model_.info(), dir_.path(), o);
        if (placed) {
            ADD_FAILURE() << "no error";
            return "";
        }
        return placed.error().message;
    }
    fs::path part() const { return dir_.path() / "tiny.pt.part"; }

    testing_support::TestHttpServer server_;
    TempDir dir_;
    FakeModel model_;
    std::vector<int> percents_;
    std::vector<DownloadStatus> statuses_;
};

TEST_F(Download, PlacesTheVerifiedFileAndReportsProgress) {
    server_.set("/tiny.pt", {model_.content});
    const fs::path cache = dir_.path() / "cache" / "whisper";  // created when missing
    const fs::path path = ensure_model_file(model_.info(), cache, options()).value();
    EXPECT_EQ(path, cache / "tiny.pt");
    EXPECT_EQ(read_file(path), model_.content);
    EXPECT_EQ(folder_listing(cache), std::vector<std::string>{"tiny.pt"});
    ASSERT_FALSE(percents_.empty());
    EXPECT_EQ(percents_.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
    EXPECT_EQ(server_.requests(), 1);
    EXPECT_EQ(server_.ranges(), std::vector<std::string>{""});
}

TEST_F(Download, StatusCountsUpToTheWholeFileThenVerifies) {
    server_.set("/tiny.pt", {model_.content});
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));
    ASSERT_GE(statuses_.size(), 3u);
    const uint64_t size = model_.content.size();
    uint64_t previous = 0;
    for (size_t i = 0; i + 1 < statuses_.size(); ++i) {
        const DownloadStatus& s = statuses_[i];
        EXPECT_EQ(s.state, DownloadStatus::State::running) << i;
        EXPECT_GE(s.received_bytes, previous) << i;
        if (s.received_bytes > 0) {
            EXPECT_EQ(s.total_bytes, size) << i;
        }
        previous = s.received_bytes;
    }
    EXPECT_EQ(previous, size);
    EXPECT_EQ(statuses_.back().state, DownloadStatus::State::verifying);
    EXPECT_EQ(statuses_.back().received_bytes, size);
}

TEST_F(Download, UsesACorrectFileAlreadyPresentWithoutAnyRequest) {
    std::ofstream(dir_.path() / "tiny.pt", std::ios::binary) << model_.content;
    EXPECT_EQ(ensure_model_file(model_.info(), dir_.path(), options()).value(), dir_.path() / "tiny.pt");
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(Download, ReplacesAPresentFileWithTheWrongChecksum) {
    std::ofstream(dir_.path() / "tiny.pt", std::ios::binary) << "stale";
    server_.set("/tiny.pt", {model_.content});
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    EXPECT_EQ(server_.requests(), 1);
}

testing_support::Served serve(std::string body, size_t send_bytes = std::string::npos, bool announce_length = true) {
    testing_support::Served served;
    served.body = std::move(body);
    served.send_bytes = send_bytes;
    served.announce_length = announce_length;
    return served;
}

struct BrokenServe {
    std::string name;
    testing_support::Served served;  // body empty: use the model's content
    std::string expected_message;
    int expected_requests;
};

class BrokenDownload : public Download, public testing::WithParamInterface<BrokenServe> {};

TEST_P(BrokenDownload, IsFetchedTwiceThenFailsAndLeavesNothingBehind) {
    testing_support::Served served = GetParam().served;
    if (served.body.empty()) served.body = model_.content;
    server_.set("/tiny.pt", served);
    EXPECT_EQ(failure(options()), GetParam().expected_message);
    EXPECT_TRUE(folder_listing(dir_.path()).empty());
    EXPECT_EQ(server_.requests(), GetParam().expected_requests);
    const auto restart =
        std::find_if(statuses_.begin(), statuses_.end(), [](const auto& s) { return !s.note.empty(); });
    ASSERT_NE(restart, statuses_.end());
    EXPECT_EQ(restart->note, "The download of \"tiny\" failed its SHA-256 check; starting over");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenDownload,
    testing::Values(BrokenServe{"checksum_mismatch", serve(std::string(300003, 'x')),
                                "The download of \"tiny\" failed its SHA-256 check", 2},
                    // Without a length the early close looks complete; only the checksum catches it.
                    BrokenServe{"interrupted_without_length", serve("", 5000, false),
                                "The download of \"tiny\" failed its SHA-256 check", 2}),
    [](const testing::TestParamInfo<BrokenServe>& row) { return row.param.name; });

TEST_F(Download, ADroppedConnectionKeepsItsPartAndTheNextAttemptResumesIt) {
    server_.set("/tiny.pt", serve(model_.content, 120000));
    const std::string message = failure(options());
    EXPECT_EQ(message.rfind("The download of \"tiny\" was interrupted: the connection was lost before the file was "
                            "complete; it resumes from ",
                            0),
              0u)
        << message;
    // Nothing of the transfer library's own wording ("transfer closed with N bytes remaining").
    EXPECT_EQ(message.find("bytes"), std::string::npos) << message;
    EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{"tiny.pt.part"});
    EXPECT_EQ(fs::file_size(part()), 120000u);

    server_.set("/tiny.pt", serve(model_.content));
    statuses_.clear();
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{"tiny.pt"});
    EXPECT_EQ(server_.ranges(), (std::vector<std::string>{"", "120000-"}));
    // The resumed part is counted from the start.
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(statuses_.front().received_bytes, 120000u);
    EXPECT_EQ(statuses_[statuses_.size() - 2].received_bytes, model_.content.size());
}

TEST_F(Download, CancelKeepsThePartAndTheNextDownloadResumesFromItsSize) {
    // Half the file, then silence: the cancel, not the end of the body, must end this attempt, however
    // the machine's load bunches the data.
    testing_support::Served half = serve(model_.content, model_.content.size() / 2);
    half.hang = true;
    server_.set("/tiny.pt", half);
    std::atomic<bool> cancel{false};
    DownloadOptions o = options();
    o.cancel = &cancel;
    o.progress = [&](int percent) {
        if (percent >= 20) cancel = true;
    };
    const Result<fs::path> cancelled = ensure_model_file(model_.info(), dir_.path(), o);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
    EXPECT_EQ(failure(o), "The download of \"tiny\" was cancelled");
    ASSERT_EQ(folder_listing(dir_.path()), std::vector<std::string>{"tiny.pt.part"});
    const auto kept = fs::file_size(part());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, model_.content.size());

    cancel = false;
    o.progress = nullptr;
    server_.set("/tiny.pt", serve(model_.content));
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), o));
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    EXPECT_EQ(server_.ranges().back(), std::to_string(kept) + "-");
}

TEST_F(Download, APartIsStartedOverByAServerThatIgnoresRanges) {
    std::ofstream(part(), std::ios::binary) << std::string(1000, 'q');
    testing_support::Served served = serve(model_.content);
    served.honour_range = false;
    server_.set("/tiny.pt", served);
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    EXPECT_EQ(server_.ranges(), std::vector<std::string>{"1000-"});
}

TEST_F(Download, APartHoldingTheWholeFileIsVerifiedAndPlaced) {
    std::ofstream(part(), std::ios::binary) << model_.content;
    server_.set("/tiny.pt", serve(model_.content));
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));  // the server answers 416
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    // With its size in the table, no request at all.
    fs::remove(dir_.path() / "tiny.pt");
    std::ofstream(part(), std::ios::binary) << model_.content;
    model_.size_bytes = model_.content.size();
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    EXPECT_EQ(server_.requests(), 1);
}

TEST_F(Download, AServerThatGoesSilentFailsWithTheStallMessage) {
    for (const size_t sent : {size_t{0}, size_t{1000}}) {
        testing_support::Served served = serve(model_.content, sent);
        served.hang = true;
        server_.set("/tiny.pt", served);
        EXPECT_EQ(failure(options()), "The download of \"tiny\" stalled (no data for 0.3 s)") << sent;
        // What came before the silence is kept for a resume.
        EXPECT_EQ(folder_listing(dir_.path()),
                  sent == 0 ? std::vector<std::string>{} : std::vector<std::string>{"tiny.pt.part"});
    }
}

TEST_F(Download, AServerThatCannotBeReachedGetsTheOfflineAdvice) {
    DownloadOptions o = options();
    o.base_url = "http://127.0.0.1:1";  // nothing listens on port 1
    EXPECT_EQ(failure(o),
              "The download of \"tiny\" failed: Can't reach the model server. Check the connection, "
              "or download tiny.pt from http://127.0.0.1:1/tiny.pt into " +
                  dir_.path().string());
    EXPECT_TRUE(folder_listing(dir_.path()).empty());
}

TEST_F(Download, TooLittleSpaceIsReportedBeforeAnyByteIsWritten) {
    server_.set("/tiny.pt", serve(model_.content));
    server_.set("/base.pt", serve(model_.content));
    DownloadOptions o = options();
    o.free_space = [](const fs::path&) -> uint64_t { return 80 * 1024 * 1024 + 5; };
    const Result<fs::path> placed = ensure_model_file(*find_model("base"), dir_.path(), o);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, ErrorCode::download);
    EXPECT_EQ(placed.error().message,
              "Not enough space in " + dir_.path().string() + ": base needs 139 MB, 80 MB free");
    EXPECT_EQ(server_.requests(), 0);
    // A size the table does not know is checked against the server's announced length.
    o.free_space = [](const fs::path&) -> uint64_t { return 1000; };
    EXPECT_EQ(failure(o), "Not enough space in " + dir_.path().string() + ": tiny needs 1 MB, 0 MB free");
    EXPECT_EQ(server_.requests(), 1);
    EXPECT_TRUE(folder_listing(dir_.path()).empty());
}

TEST_F(Download, ProxiesAreTakenFromTheEnvironment) {
    server_.set("http://models.invalid/tiny.pt", serve(model_.content));
    const testing_support::ScopedEnv proxy("http_proxy", server_.base_url());
    const testing_support::ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
    DownloadOptions o = options();
    o.base_url = "http://models.invalid";
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), o));
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
}

TEST_F(Download, ASecondDownloadOfTheSameFileIsRefused) {
    base::UniqueFd held(::open(part().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    server_.set("/tiny.pt", serve(model_.content));
    const std::string message = failure(options());
    EXPECT_NE(message.find("The download of \"tiny\" failed: another download of tiny.pt is running"),
              std::string::npos)
        << message;
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(Download, RemovesPartsAbandonedByAKilledDownloadButNotFreshOnes) {
    const fs::path old_part = dir_.path() / "tiny.pt.part-AAAAAA";
    const fs::path fresh_part = dir_.path() / "tiny.pt.part-BBBBBB";
    const fs::path other = dir_.path() / "base.pt.part-CCCCCC";
    for (const auto& p : {old_part, fresh_part, other}) std::ofstream(p) << "partial";
    fs::last_write_time(old_part, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(2));
    server_.set("/tiny.pt", serve(model_.content));
    ASSERT_TRUE(ensure_model_file(model_.info(), dir_.path(), options()));
    EXPECT_EQ(folder_listing(dir_.path()),
              (std::vector<std::string>{"base.pt.part-CCCCCC", "tiny.pt", "tiny.pt.part-BBBBBB"}));
}

TEST_F(Download, NotFoundNamesTheModelTheFileAndTheStatus) {
    const std::string message = failure(options());
    EXPECT_NE(message.find("The download of \"tiny\" failed: cannot download tiny.pt from " + server_.base_url() +
                           "/tiny.pt"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("404"), std::string::npos) << message;
    EXPECT_TRUE(folder_listing(dir_.path()).empty());
}

TEST(ModelFiles, DeleteRemovesTheFileAndItsPartAndCountsTheBytes) {
    TempDir dir;
    std::ofstream(dir.path() / "base.pt", std::ios::binary) << std::string(1000, 'b');
    std::ofstream(dir.path() / "base.pt.part", std::ios::binary) << std::string(10, 'p');
    std::ofstream(dir.path() / "base.en.pt", std::ios::binary) << "kept";
    EXPECT_EQ(delete_model_file(*find_model("base"), dir.path()).value(), 1010u);
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"base.en.pt"});
    EXPECT_EQ(delete_model_file(*find_model("base"), dir.path()).value(), 0u);
}

TEST_F(Download, AVocabularyFailureCanNameTheModelItIsFor) {
    DownloadOptions o = options();
    o.label = "base";
    const Result<fs::path> vocabulary = ensure_vocabulary(true, dir_.path(), o);
    ASSERT_FALSE(vocabulary);
    EXPECT_NE(vocabulary.error().message.find("The download of \"base\" failed: cannot download multilingual.tiktoken"),
              std::string::npos)
        << vocabulary.error().message;
}

TEST(ModelFiles, MegabytesAreBinaryAndRoundedAsAsked) {
    EXPECT_EQ(megabytes_text(145262807, true), "139 MB");
    EXPECT_EQ(megabytes_text(145262807, false), "138 MB");
    EXPECT_EQ(megabytes_text(0, true), "0 MB");
    EXPECT_EQ(megabytes_text(1, true), "1 MB");
}

std::string small_whisper_checkpoint() {
    const ModelDims dims{.n_mels = 80,
                         .n_vocab = 51864,
                         .n_audio_ctx = 1500,
                         .n_audio_state = 8,
                         .n_audio_head = 1,
                         .n_audio_layer = 1,
                         .n_text_ctx = 448,
                         .n_text_state = 8,
                         .n_text_head = 1,
                         .n_text_layer = 1};
    test::TestCheckpoint spec;
    spec.dims = test::dims_entries(dims);
    spec.tensors = test::whisper_tensors(dims);
    return test::checkpoint_file(spec);
}

struct ImportCase {
    std::string name;
    std::string file_name;
    std::string content;         // "checkpoint": a small valid one
    std::string expected_error;  // empty: imported
};

class Import : public testing::TestWithParam<ImportCase> {};

TEST_P(Import, CopiesOnlyAReadableCheckpointThatIsWhatItsNameSays) {
    const ImportCase& c = GetParam();
    TempDir from, cache;
    const fs::path source = from.path() / c.file_name;
    std::ofstream(source, std::ios::binary) << (c.content == "checkpoint" ? small_whisper_checkpoint() : c.content);
    const Result<fs::path> placed = import_model_file(source, cache.path() / "whisper");
    if (placed) {
        EXPECT_EQ(*placed, cache.path() / "whisper" / c.file_name);
        EXPECT_TRUE(c.expected_error.empty()) << "imported";
        EXPECT_EQ(read_file(cache.path() / "whisper" / c.file_name), read_file(source));
        EXPECT_EQ(folder_listing(cache.path() / "whisper"), std::vector<std::string>{c.file_name});
    } else {
        EXPECT_NE(placed.error().message.find(c.expected_error), std::string::npos) << placed.error().message;
        EXPECT_FALSE(c.expected_error.empty()) << placed.error().message;
        EXPECT_EQ(placed.error().code, ErrorCode::model);
        EXPECT_TRUE(!fs::exists(cache.path() / "whisper") || folder_listing(cache.path() / "whisper").empty());
    }
    EXPECT_TRUE(fs::exists(source));
}

INSTANTIATE_TEST_SUITE_P(Table, Import,
                         testing::Values(ImportCase{"own_checkpoint", "my-model.pt", "checkpoint", ""},
                                         ImportCase{"official_name_other_bytes", "base.pt", "checkpoint",
                                                    "Cannot add base.pt: it is not the official base model"},
                                         ImportCase{"not_a_checkpoint", "notes.pt", "just some text",
                                                    "Cannot add notes.pt: it is not a readable Whisper model"},
                                         ImportCase{"not_a_pt_file", "model.bin", "checkpoint",
                                                    "Cannot add model.bin: a Whisper model is a .pt file"}),
                         [](const testing::TestParamInfo<ImportCase>& row) { return row.param.name; });

TEST_F(Download, VocabularyIsFetchedAndCheckedAgainstItsPublishedChecksum) {
    const fs::path source = kAssets / "gpt2.tiktoken";
    if (!fs::exists(source)) GTEST_SKIP() << "no shared assets at " << kAssets;
    server_.set("/gpt2.tiktoken", {read_file(source)});
    const fs::path path = ensure_vocabulary(false, dir_.path(), options()).value();
    EXPECT_EQ(path, dir_.path() / "gpt2.tiktoken");
    EXPECT_EQ(sha256_file(path), vocabulary_info(false).sha256);
}

}  // namespace
}  // namespace lumaro::whisper
