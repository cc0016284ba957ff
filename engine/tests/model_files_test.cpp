#include "model_files.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lumaro/testing_support.h"
#include "sha256.h"
#include "test_http_server.h"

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
    EXPECT_TRUE(find_model("base.en")->english_only);
    EXPECT_FALSE(find_model("base")->english_only);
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
        EXPECT_EQ(info->english_only, model.at("english_only").get<bool>()) << name;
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
    ModelInfo info() const { return {"tiny", "tiny.pt", "http://invalid.invalid/tiny.pt", sha256, false}; }
};

class Download : public testing::Test {
protected:
    DownloadOptions options() {
        DownloadOptions o;
        o.base_url = server_.base_url();
        o.progress = [this](int percent) { percents_.push_back(percent); };
        return o;
    }
    test::TestHttpServer server_;
    TempDir dir_;
    FakeModel model_;
    std::vector<int> percents_;
};

TEST_F(Download, PlacesTheVerifiedFileAndReportsProgress) {
    server_.set("/tiny.pt", {model_.content});
    const fs::path cache = dir_.path() / "cache" / "whisper";  // created when missing
    const fs::path path = ensure_model_file(model_.info(), cache, options());
    EXPECT_EQ(path, cache / "tiny.pt");
    EXPECT_EQ(read_file(path), model_.content);
    EXPECT_EQ(folder_listing(cache), std::vector<std::string>{"tiny.pt"});
    ASSERT_FALSE(percents_.empty());
    EXPECT_EQ(percents_.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
    EXPECT_EQ(server_.requests(), 1);
}

TEST_F(Download, UsesACorrectFileAlreadyPresentWithoutAnyRequest) {
    std::ofstream(dir_.path() / "tiny.pt", std::ios::binary) << model_.content;
    EXPECT_EQ(ensure_model_file(model_.info(), dir_.path(), options()), dir_.path() / "tiny.pt");
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(Download, ReplacesAPresentFileWithTheWrongChecksum) {
    std::ofstream(dir_.path() / "tiny.pt", std::ios::binary) << "stale";
    server_.set("/tiny.pt", {model_.content});
    (void)ensure_model_file(model_.info(), dir_.path(), options());
    EXPECT_EQ(read_file(dir_.path() / "tiny.pt"), model_.content);
    EXPECT_EQ(server_.requests(), 1);
}

test::Served serve(std::string body, size_t send_bytes = std::string::npos, bool announce_length = true) {
    test::Served served;
    served.body = std::move(body);
    served.send_bytes = send_bytes;
    served.announce_length = announce_length;
    return served;
}

struct BrokenServe {
    std::string name;
    test::Served served;  // body empty: use the model's content
    std::string expected_message_part;
};

class BrokenDownload : public Download, public testing::WithParamInterface<BrokenServe> {};

TEST_P(BrokenDownload, FailsAndLeavesNothingBehind) {
    test::Served served = GetParam().served;
    if (served.body.empty()) served.body = model_.content;
    server_.set("/tiny.pt", served);
    try {
        (void)ensure_model_file(model_.info(), dir_.path(), options());
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().expected_message_part), std::string::npos) << e.what();
    }
    EXPECT_TRUE(folder_listing(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenDownload,
    testing::Values(BrokenServe{"checksum_mismatch", serve(std::string(300003, 'x')),
                                "does not match its SHA-256 checksum"},
                    BrokenServe{"interrupted", serve("", 120000), "the transfer ended early"},
                    // Without a length the early close looks complete; only the checksum catches it.
                    BrokenServe{"interrupted_without_length", serve("", 5000, false), "does not match its SHA-256"}),
    [](const testing::TestParamInfo<BrokenServe>& row) { return row.param.name; });

TEST_F(Download, RemovesPartsAbandonedByAKilledDownloadButNotFreshOnes) {
    const fs::path old_part = dir_.path() / "tiny.pt.part-AAAAAA";
    const fs::path fresh_part = dir_.path() / "tiny.pt.part-BBBBBB";
    const fs::path other = dir_.path() / "base.pt.part-CCCCCC";
    for (const auto& p : {old_part, fresh_part, other}) std::ofstream(p) << "partial";
    fs::last_write_time(old_part, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(2));
    server_.set("/tiny.pt", serve(model_.content));
    (void)ensure_model_file(model_.info(), dir_.path(), options());
    EXPECT_EQ(folder_listing(dir_.path()),
              (std::vector<std::string>{"base.pt.part-CCCCCC", "tiny.pt", "tiny.pt.part-BBBBBB"}));
}

TEST_F(Download, NotFoundNamesTheFileAndTheStatus) {
    try {
        (void)ensure_model_file(model_.info(), dir_.path(), options());
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("cannot download tiny.pt from " + server_.base_url() + "/tiny.pt"), std::string::npos)
            << message;
        EXPECT_NE(message.find("404"), std::string::npos) << message;
    }
    EXPECT_TRUE(folder_listing(dir_.path()).empty());
}

TEST_F(Download, VocabularyIsFetchedAndCheckedAgainstItsPublishedChecksum) {
    const fs::path source = kAssets / "gpt2.tiktoken";
    if (!fs::exists(source)) GTEST_SKIP() << "no shared assets at " << kAssets;
    server_.set("/gpt2.tiktoken", {read_file(source)});
    const fs::path path = ensure_vocabulary(false, dir_.path(), options());
    EXPECT_EQ(path, dir_.path() / "gpt2.tiktoken");
    EXPECT_EQ(sha256_file(path), vocabulary_info(false).sha256);
}

}  // namespace
}  // namespace lumaro::whisper
