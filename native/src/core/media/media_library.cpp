#include "media/media_library.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "files/atomic_write.h"

namespace lumaro {

namespace {

// Enough for every file of a long working life; the oldest go first.
constexpr size_t kKeptPaths = 2000;

// One spelling for each file, so "/a/../b.wav" finds what "/b.wav" allowed.
std::string spelled(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

std::vector<std::string> read_paths(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const nlohmann::json value = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    std::vector<std::string> paths;
    if (!value.is_array()) return paths;
    for (const auto& item : value) {
        if (item.is_string() && !item.get<std::string>().empty() && item.get<std::string>().front() == '/')
            paths.push_back(item.get<std::string>());
    }
    return paths;
}

// 128 bits from the system's generator: nothing the page could guess.
std::string new_token() {
    std::random_device source;
    std::string token;
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const auto bits = static_cast<uint16_t>(source());
        for (int shift = 12; shift >= 0; shift -= 4) token += kHex[(bits >> shift) & 0xf];
    }
    return token;
}

// A name that stays the same across runs, so a converted copy is found again.
uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return value;
    return std::filesystem::path(home_folder()) / fallback;
}

bool is_newer_or_same(const std::filesystem::path& copy, const std::filesystem::path& source) {
    std::error_code error;
    const auto copy_time = std::filesystem::last_write_time(copy, error);
    if (error) return false;
    const auto source_time = std::filesystem::last_write_time(source, error);
    return !error && copy_time >= source_time;
}

}  // namespace

MediaLibrary::MediaLibrary(std::filesystem::path store_file, std::filesystem::path cache_folder)
    : store_file_(std::move(store_file)), cache_folder_(std::move(cache_folder)), allowed_(read_paths(store_file_)) {}

void MediaLibrary::allow(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const std::string& given : paths) {
        if (given.empty() || given.front() != '/') continue;
        const std::string path = spelled(given);
        auto known = std::find(allowed_.begin(), allowed_.end(), path);
        if (known != allowed_.end() && known + 1 == allowed_.end()) continue;
        if (known != allowed_.end()) allowed_.erase(known);
        allowed_.push_back(path);
        changed = true;
    }
    if (allowed_.size() > kKeptPaths) allowed_.erase(allowed_.begin(), allowed_.end() - kKeptPaths);
    if (changed) save_locked();
}

base::Result<std::string> MediaLibrary::token_for(const std::string& given) {
    const std::string path = spelled(given);
    std::lock_guard lock(mutex_);
    if (std::find(allowed_.begin(), allowed_.end(), path) == allowed_.end())
        return base::Error{"\"" + path + "\" was not opened in this app, so it cannot be played"};
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return base::Error{"The audio file \"" + path + "\" is no longer there"};
    for (const auto& [token, entry] : by_token_) {
        if (entry.path == path) return token;
    }
    std::string token = new_token();
    Entry entry{.path = path};
    entry.converted = is_newer_or_same(converted_path_locked(path), path);
    by_token_.emplace(token, std::move(entry));
    return token;
}

std::optional<std::filesystem::path> MediaLibrary::resolve(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto found = by_token_.find(token);
    if (found == by_token_.end()) return std::nullopt;
    return found->second.converted ? converted_path_locked(found->second.path) : found->second.path;
}

std::optional<std::filesystem::path> MediaLibrary::source_of(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto found = by_token_.find(token);
    if (found == by_token_.end()) return std::nullopt;
    return found->second.path;
}

std::optional<std::filesystem::path> MediaLibrary::conversion_target(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto found = by_token_.find(token);
    if (found == by_token_.end()) return std::nullopt;
    return converted_path_locked(found->second.path);
}

void MediaLibrary::use_converted(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (auto found = by_token_.find(token); found != by_token_.end()) found->second.converted = true;
}

std::optional<std::vector<float>> MediaLibrary::kept_peaks(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto found = by_token_.find(token);
    if (found == by_token_.end() || found->second.fine_peaks.empty()) return std::nullopt;
    return found->second.fine_peaks;
}

void MediaLibrary::keep_peaks(std::string_view token, std::vector<float> fine_peaks) {
    std::lock_guard lock(mutex_);
    if (auto found = by_token_.find(token); found != by_token_.end()) found->second.fine_peaks = std::move(fine_peaks);
}

base::Result<std::string> MediaLibrary::keep_recording(const std::filesystem::path& recording) {
    std::error_code error;
    const std::filesystem::path folder = recordings_folder();
    std::filesystem::create_directories(folder, error);
    if (error) return base::Error{"Cannot keep the recording in " + folder.string() + ": " + error.message()};
    const std::filesystem::path kept = folder / ("recording-" + new_token().substr(0, 12) + ".wav");
    std::filesystem::copy_file(recording, kept, error);
    if (error) return base::Error{"Cannot keep the recording for playback: " + error.message()};
    allow({kept.string()});
    return kept.string();
}

void MediaLibrary::forget(const std::string& given) {
    const std::string path = spelled(given);
    std::lock_guard lock(mutex_);
    std::error_code error;
    std::filesystem::remove(converted_path_locked(path), error);
    if (std::filesystem::path(path).parent_path() == recordings_folder()) std::filesystem::remove(path, error);
    std::erase_if(by_token_, [&](const auto& item) { return item.second.path == path; });
    if (std::erase(allowed_, path) > 0) save_locked();
}

void MediaLibrary::save_locked() const {
    std::error_code error;
    std::filesystem::create_directories(store_file_.parent_path(), error);
    const std::string text =
        nlohmann::json(allowed_).dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto saved = write_file_atomically(store_file_, text); !saved) {
        std::fprintf(stderr, "lumaro-voice: files opened now cannot be played after a restart: %s\n",
                     saved.error().message.c_str());
    }
}

std::filesystem::path MediaLibrary::converted_path_locked(const std::filesystem::path& source) const {
    std::array<char, 17> name{};
    std::snprintf(name.data(), name.size(), "%016llx", static_cast<unsigned long long>(fnv1a(source.string())));
    return cache_folder_ / (std::string(name.data()) + ".opus");
}

std::filesystem::path media_files_store(std::string_view identifier) {
    return xdg_folder("XDG_DATA_HOME", ".local/share") / std::string(identifier) / "media-files.json";
}

std::filesystem::path media_cache_folder(std::string_view identifier) {
    return xdg_folder("XDG_CACHE_HOME", ".cache") / std::string(identifier) / "media";
}

}  // namespace lumaro
