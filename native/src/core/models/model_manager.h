// The models manager: which official models are in the model folder, and
// downloading, cancelling, deleting and importing them. The engine's downloader
// does the work; this side runs it off the command lanes and reports it to the
// page as "download" events.
//
//   ModelManager models({.folder = get_whisper_dir()}, app.events);
//   models.list();                 // the folder, its free space, each model
//   models.start_download("base"); // returns at once; events follow
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commands.h"
#include "events.h"
#include "lumaro/base/result.h"

namespace lumaro {

struct ModelManagerOptions {
    std::filesystem::path folder;
    // Empty: the official addresses; else files come from <base_url>/<file name>.
    std::string base_url;
    std::chrono::milliseconds stall_timeout{20000};
    std::chrono::milliseconds connect_timeout{20000};
    // Bytes free in a folder; empty: asked of the file system.
    std::function<uint64_t(const std::filesystem::path&)> free_space;
    // Where the checks of files found on disk are remembered (by size and
    // modification time), so each is hashed once; empty: in memory only.
    std::filesystem::path verified_record;
};

// The options the app runs with: the model folder, LUMARO_WHISPER_DOWNLOAD_BASE
// as the engine reads it, and the record of checks in the model folder.
ModelManagerOptions app_model_manager_options(const std::filesystem::path& folder);

class ModelManager {
public:
    ModelManager(ModelManagerOptions options, EventSink& events);
    // Cancels the downloads still running and waits for them to end.
    ~ModelManager();
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    const std::filesystem::path& folder() const { return options_.folder; }

    // The model table's models, then the user's own checkpoints (`own`): a
    // model is installed when its file has the right size and SHA-256 and its
    // vocabulary is there; present when a file of its name and the vocabulary
    // are there, which is all a transcription needs (a file of the user's own counts).
    ModelList list();

    // Whether the model's file and its vocabulary are on disk and checked.
    bool installed(const std::string& name);
    bool present(const std::string& name) const;

    // Starts the download in the background; fails at once for an unknown
    // name or one already downloading.
    base::Result<void> start_download(const std::string& name);
    // Fails when the model is not being downloaded.
    base::Result<void> cancel_download(const std::string& name);
    // Removes the model's file and partial download; gives the bytes freed.
    base::Result<uint64_t> delete_model(const std::string& name);
    // Copies a checked .pt file into the folder; gives the file name it has there.
    base::Result<std::string> import_model(const std::filesystem::path& source);

    // Waits until no download runs (for tests and the destructor).
    void wait_idle();

private:
    struct Running;
    class Verified;
    void run_download(const std::string& name, Running& running);
    bool file_checked(const std::filesystem::path& file, const std::string& name);

    ModelManagerOptions options_;
    EventSink& events_;
    std::mutex mutex_;
    std::condition_variable finished_;  // a download has ended
    std::map<std::string, std::unique_ptr<Running>> running_;
    std::unique_ptr<Verified> verified_;
};

}  // namespace lumaro
