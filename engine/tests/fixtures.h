#pragma once
// Locating the shared reference fixtures and reading their JSON; tests skip when they are absent.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace lumaro::whisper::test {

inline std::filesystem::path fixtures_dir() { return std::filesystem::path(LUMARO_SHARED_DIR) / "whisper-fixtures"; }
inline std::filesystem::path assets_dir() { return std::filesystem::path(LUMARO_SHARED_DIR) / "whisper-assets"; }
inline bool have_fixtures() { return std::filesystem::exists(fixtures_dir() / "MANIFEST.json"); }

inline nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return nlohmann::json::parse(in);
}

// An input's duration as the engine bounds its times: whole 10 ms mel frames of its samples.
inline double audio_seconds(const std::string& input) {
    const nlohmann::json manifest = read_json(fixtures_dir() / "MANIFEST.json");
    return static_cast<double>(manifest["inputs"][input]["samples"].get<int64_t>() / 160) / 100.0;
}

inline std::filesystem::path checkpoint_path(const std::string& name) {
    return fixtures_dir() / "checkpoints" / (name + ".pt");
}

inline std::filesystem::path vocabulary_path(const std::string& checkpoint) {
    return assets_dir() / (checkpoint == "mini-en" ? "gpt2.tiktoken" : "multilingual.tiktoken");
}

}  // namespace lumaro::whisper::test

#define LUMARO_REQUIRE_FIXTURES()                  \
    if (!::lumaro::whisper::test::have_fixtures()) \
    GTEST_SKIP() << "shared Whisper fixtures not found under " LUMARO_SHARED_DIR
