// The audio files the page may play back: only those the user opened (the
// open dialog, a drop, the command line, "Open With") or recorded, each under
// an opaque random token that the page puts in a media address
// (lumaro://localhost/media/<token>). The page never names a path to be
// served: a token it did not get from here finds nothing.
//
// The opened paths are kept in a small JSON file so that the transcriptions
// kept from earlier runs can still be played while their files exist. A
// format the web view cannot play gets a converted copy in the cache folder,
// removed when the page forgets the file.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/result.h"

namespace lumaro {

class MediaLibrary {
public:
    // `store_file` need not exist; nor need `cache_folder`, made when a copy is converted.
    MediaLibrary(std::filesystem::path store_file, std::filesystem::path cache_folder);

    // Files the user opened or recorded. Any thread.
    void allow(const std::vector<std::string>& paths);

    // The token for an allowed file that still exists (the same for the same
    // file while the app runs); a failure the page can show otherwise.
    base::Result<std::string> token_for(const std::string& path);

    // What a token serves: the converted copy when there is one, else the
    // file itself; nothing for a token this library did not hand out.
    std::optional<std::filesystem::path> resolve(std::string_view token) const;

    // The original file behind a token.
    std::optional<std::filesystem::path> source_of(std::string_view token) const;

    // Where a converted copy of the token's file goes; it serves once `use_converted` is told.
    std::optional<std::filesystem::path> conversion_target(std::string_view token) const;
    void use_converted(std::string_view token);

    // The waveform computed for a token, kept while the app runs.
    std::optional<std::vector<float>> kept_peaks(std::string_view token) const;
    void keep_peaks(std::string_view token, std::vector<float> fine_peaks);

    // Copies a finished recording into the library's own folder, beside the
    // opened set's file, and allows the copy; its path.
    base::Result<std::string> keep_recording(const std::filesystem::path& recording);

    // Drops the file from the opened set, its converted copy and its token;
    // a recording the library kept is deleted with it.
    void forget(const std::string& path);

    const std::filesystem::path& cache_folder() const { return cache_folder_; }

private:
    struct Entry {
        std::filesystem::path path;
        bool converted = false;
        std::vector<float> fine_peaks;  // empty until computed
    };
    void save_locked() const;
    std::filesystem::path converted_path_locked(const std::filesystem::path& source) const;
    std::filesystem::path recordings_folder() const { return store_file_.parent_path() / "recordings"; }

    std::filesystem::path store_file_;
    std::filesystem::path cache_folder_;
    mutable std::mutex mutex_;
    std::vector<std::string> allowed_;  // oldest first
    std::map<std::string, Entry, std::less<>> by_token_;
};

// <XDG_DATA_HOME, else ~/.local/share>/<identifier>/media-files.json
std::filesystem::path media_files_store(std::string_view identifier);

// <XDG_CACHE_HOME, else ~/.cache>/<identifier>/media
std::filesystem::path media_cache_folder(std::string_view identifier);

}  // namespace lumaro
