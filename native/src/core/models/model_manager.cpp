#include "models/model_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumaro/base/utf8.h"
#include "lumaro/model_files.h"

namespace lumaro {

namespace fs = std::filesystem;
using whisper::DownloadStatus;
using whisper::ModelInfo;

namespace {

std::string in_quotes(std::string_view name) {
    std::string text = "\"";
    text.append(name);
    return text + "\"";
}

struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(size), static_cast<int64_t>(modified.time_since_epoch().count())};
}

}  // namespace

// The verdicts of the SHA-256 checks, by file name, with the size and
// modification time they were made at: a file changed since is checked again.
class ModelManager::Verified {
public:
    explicit Verified(fs::path record) : record_(std::move(record)) {
        if (record_.empty()) return;
        std::ifstream in(record_);
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (!json.is_object()) return;
        for (const auto& [name, entry] : json.items()) {
            if (!entry.is_object()) continue;
            entries_[name] = {{entry.value("size", uint64_t{0}), entry.value("modified", int64_t{0})},
                              entry.value("official", false)};
        }
    }

    std::optional<bool> verdict(const std::string& file_name, const FileStamp& stamp) const {
        const auto it = entries_.find(file_name);
        if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
        return it->second.official;
    }

    void remember(const std::string& file_name, const FileStamp& stamp, bool official) {
        entries_[file_name] = {stamp, official};
        save();
    }
    void forget(const std::string& file_name) {
        if (entries_.erase(file_name) > 0) save();
    }

private:
    struct Entry {
        FileStamp stamp;
        bool official = false;
    };

    // Lost on a failure: the files are simply checked again.
    void save() const {
        if (record_.empty()) return;
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [name, entry] : entries_)
            json[name] = {{"size", entry.stamp.size}, {"modified", entry.stamp.modified}, {"official", entry.official}};
        const fs::path temporary = record_.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << json.dump(1);
            if (!out) return;
        }
        std::error_code ec;
        fs::rename(temporary, record_, ec);
    }

    fs::path record_;
    std::map<std::string, Entry> entries_;
};

struct ModelManager::Running {
    std::atomic<bool> cancel{false};
    bool finished = false;
    std::thread thread;
    std::chrono::steady_clock::time_point last_event{};
};

ModelManagerOptions app_model_manager_options(const fs::path& folder) {
    ModelManagerOptions options;
    options.folder = folder;
    if (const char* base = std::getenv("LUMARO_WHISPER_DOWNLOAD_BASE")) options.base_url = base;
    options.verified_record = folder / ".lumaro-verified.json";
    return options;
}

ModelManager::ModelManager(ModelManagerOptions options, EventSink& events)
    : options_(std::move(options)), events_(events), verified_(std::make_unique<Verified>(options_.verified_record)) {}

ModelManager::~ModelManager() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, running] : running_) running->cancel = true;
    }
    wait_idle();
}

void ModelManager::wait_idle() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] {
        return std::all_of(running_.begin(), running_.end(), [](const auto& entry) { return entry.second->finished; });
    });
    for (auto& [name, running] : running_)
        if (running->thread.joinable()) running->thread.join();
    running_.clear();
}

bool ModelManager::file_checked(const fs::path& file, const std::string& name) {
    const ModelInfo* model = whisper::find_model(name);
    const std::optional<FileStamp> stamp = stamp_of(file);
    if (model == nullptr || !stamp) return false;
    if (model->size_bytes > 0 && stamp->size != model->size_bytes) return false;
    const std::string file_name(model->file_name);
    if (const auto known = verified_->verdict(file_name, *stamp)) return *known;
    const whisper::Result<bool> official = whisper::matches_official_file(file, *model);
    if (!official) return false;  // unreadable now; asked again next time
    verified_->remember(file_name, *stamp, *official);
    return *official;
}

bool ModelManager::present(const std::string& name) const {
    const ModelInfo* model = whisper::find_model(name);
    if (model == nullptr) return false;
    const fs::path vocabulary = options_.folder / std::string(whisper::vocabulary_info(model->multilingual).file_name);
    std::error_code ec;
    return fs::is_regular_file(vocabulary, ec) &&
           fs::is_regular_file(options_.folder / std::string(model->file_name), ec);
}

bool ModelManager::installed(const std::string& name) {
    if (!present(name)) return false;
    const ModelInfo* model = whisper::find_model(name);
    std::lock_guard lock(mutex_);
    return file_checked(options_.folder / std::string(model->file_name), name);
}

ModelList ModelManager::list() {
    ModelList list;
    for (const ModelInfo& model : whisper::official_models()) {
        if (!model.listed) continue;
        const std::string name(model.name);
        bool downloading;
        {
            std::lock_guard lock(mutex_);
            const auto it = running_.find(name);
            downloading = it != running_.end() && !it->second->finished;
        }
        const auto part = stamp_of(whisper::partial_download_path(options_.folder, model.file_name));
        std::error_code ec;
        // Then a download fetches the vocabulary alone: the page says so rather than offer the whole model.
        const bool vocabulary_missing =
            fs::is_regular_file(options_.folder / std::string(model.file_name), ec) &&
            !fs::is_regular_file(options_.folder / std::string(whisper::vocabulary_info(model.multilingual).file_name),
                                 ec);
        list.models.push_back({.name = name,
                               .label = std::string(model.label),
                               .size_bytes = model.size_bytes,
                               .installed = !downloading && installed(name),
                               .present = !downloading && present(name),
                               .multilingual = model.multilingual,
                               .partial_bytes = part ? part->size : 0,
                               .downloading = downloading,
                               .vocabulary_missing = !downloading && vocabulary_missing});
    }
    // Checkpoints of the user's own, chosen by their names like the official ones.
    for (const whisper::OwnModel& own : whisper::own_models(options_.folder)) {
        std::error_code ec;
        const bool vocabulary = fs::is_regular_file(
            options_.folder / std::string(whisper::vocabulary_info(own.multilingual).file_name), ec);
        list.models.push_back({.name = own.name,
                               .label = own.name + " (your own)",
                               .size_bytes = own.size_bytes,
                               .installed = vocabulary,
                               .present = vocabulary,
                               .multilingual = own.multilingual,
                               .own = true});
    }
    list.free_bytes =
        options_.free_space ? options_.free_space(options_.folder) : whisper::free_space_of(options_.folder);
    list.folder = base::utf8_lossy(options_.folder.native());
    return list;
}

base::Result<void> ModelManager::start_download(const std::string& name) {
    if (whisper::find_model(name) == nullptr) return base::Error{"Unknown model " + in_quotes(name)};
    std::lock_guard lock(mutex_);
    auto it = running_.find(name);
    if (it != running_.end()) {
        if (!it->second->finished) return base::Error{"The model " + in_quotes(name) + " is already being downloaded"};
        it->second->thread.join();
        running_.erase(it);
    }
    auto running = std::make_unique<Running>();
    Running& ref = *running;
    running_[name] = std::move(running);
    ref.thread = std::thread([this, name, &ref] { run_download(name, ref); });
    return {};
}

base::Result<void> ModelManager::cancel_download(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = running_.find(name);
    if (it == running_.end() || it->second->finished)
        return base::Error{"The model " + in_quotes(name) + " is not being downloaded"};
    it->second->cancel = true;
    return {};
}

base::Result<uint64_t> ModelManager::delete_model(const std::string& name) {
    const ModelInfo* model = whisper::find_model(name);
    if (model == nullptr) return base::Error{"Unknown model " + in_quotes(name)};
    std::lock_guard lock(mutex_);
    const auto it = running_.find(name);
    if (it != running_.end() && !it->second->finished)
        return base::Error{"The model " + in_quotes(name) + " is being downloaded; cancel the download first"};
    const whisper::Result<uint64_t> freed = whisper::delete_model_file(*model, options_.folder);
    if (!freed) return base::Error{freed.error().message};
    verified_->forget(std::string(model->file_name));
    return *freed;
}

base::Result<std::string> ModelManager::import_model(const fs::path& source) {
    const whisper::Result<fs::path> placed = whisper::import_model_file(source, options_.folder);
    if (!placed) return base::Error{placed.error().message};
    const std::string file_name = placed->filename().string();
    std::lock_guard lock(mutex_);
    // An official name has just had its SHA-256 checked.
    for (const ModelInfo& model : whisper::official_models()) {
        if (model.file_name != file_name) continue;
        if (const auto stamp = stamp_of(*placed)) verified_->remember(file_name, *stamp, true);
        break;
    }
    return file_name;
}

void ModelManager::run_download(const std::string& name, Running& running) {
    const ModelInfo& model = *whisper::find_model(name);
    auto send = [&](std::string state, uint64_t received, uint64_t total, double rate, std::string message) {
        const auto now = std::chrono::steady_clock::now();
        // Progress at most ten times a second; a change of state always.
        if (state == "running" && message.empty() && now - running.last_event < std::chrono::milliseconds(100)) return;
        running.last_event = now;
        emit(events_, DownloadEvent{.model = name,
                                    .received_bytes = static_cast<double>(received),
                                    .total_bytes = static_cast<double>(total),
                                    .bytes_per_second = rate,
                                    .state = std::move(state),
                                    .message = std::move(message)});
    };
    whisper::DownloadOptions options;
    options.base_url = options_.base_url;
    options.label = name;
    options.cancel = &running.cancel;
    options.stall_timeout = options_.stall_timeout;
    options.connect_timeout = options_.connect_timeout;
    options.free_space = options_.free_space;
    const uint64_t total = model.size_bytes;
    // A resumed download starts from the part it already holds.
    const auto held = stamp_of(whisper::partial_download_path(options_.folder, model.file_name));
    send("running", held ? std::min<uint64_t>(held->size, total) : 0, total, 0, "");
    const auto fail = [&](const whisper::Error& error) {
        const auto part = stamp_of(whisper::partial_download_path(options_.folder, model.file_name));
        send(error.code == whisper::ErrorCode::cancelled ? "cancelled" : "failed", part ? part->size : 0, total, 0,
             error.message);
    };
    options.status = [&](const DownloadStatus& s) {
        send(s.state == DownloadStatus::State::verifying ? "verifying" : "running", s.received_bytes, s.total_bytes,
             s.bytes_per_second, s.note);
    };
    if (const whisper::Result<fs::path> placed = whisper::ensure_model_file(model, options_.folder, options); !placed) {
        fail(placed.error());
    } else {
        const auto stamp = stamp_of(*placed);
        {
            std::lock_guard lock(mutex_);
            if (stamp) verified_->remember(std::string(model.file_name), *stamp, true);
        }
        // The vocabulary is small; its bytes are not the model's progress.
        options.status = nullptr;
        if (const auto vocabulary = whisper::ensure_vocabulary(model.multilingual, options_.folder, options);
            !vocabulary) {
            fail(vocabulary.error());
        } else {
            const uint64_t size = stamp ? stamp->size : total;
            send("done", size, size, 0, "");
        }
    }
    std::lock_guard lock(mutex_);
    running.finished = true;
    finished_.notify_all();
}

}  // namespace lumaro
