#include "transcription_queue.h"

#include <nlohmann/json.hpp>

namespace lumaro::whisper::serve {

namespace {

// OpenAI's clients read the status; type and code let a program tell our refusals apart.
std::pair<const char*, const char*> error_kind(int status) {
    switch (status) {
        case 401: return {"authentication_error", "invalid_api_key"};
        case 403: return {"permission_error", "foreign_origin"};
        case 404: return {"invalid_request_error", "model_not_found"};
        case 413: return {"invalid_request_error", "file_too_large"};
        case 415: return {"invalid_request_error", "unsupported_media_type"};
        case 429: return {"rate_limit_error", "queue_full"};
        case 500: return {"server_error", "internal_error"};
        default: return {"invalid_request_error", "invalid_request"};
    }
}

}  // namespace

Reply error_reply(int status, const std::string& message, const std::string& param) {
    const auto [type, code] = error_kind(status);
    nlohmann::ordered_json error{{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}};
    if (!param.empty()) error["param"] = param;
    return {.status = status,
            .content_type = "application/json",
            .body = nlohmann::ordered_json{{"error", error}}.dump(-1, ' ', false,
                                                                  nlohmann::ordered_json::error_handler_t::replace)};
}

ModelCache::ModelCache(std::filesystem::path model_dir, int threads, ComputeType compute_type, uint64_t memory_bound)
    : model_dir_(std::move(model_dir)), threads_(threads), compute_type_(compute_type), memory_bound_(memory_bound) {}

ModelCache::Lease::~Lease() {
    if (cache_ != nullptr) cache_->release(id_);
}

Result<std::filesystem::path> ModelCache::locate(const std::string& name) const {
    LoadParams load;
    load.allow_download = false;
    load.vocabulary_dir = model_dir_;
    return find_model_file(name, model_dir_, load);
}

Result<ModelCache::Lease> ModelCache::acquire(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->name != name || it->in_use) continue;
            it->in_use = true;
            entries_.splice(entries_.end(), entries_, it);
            return Lease(this, it->id, it->whisper.get());
        }
    }
    // Loading takes seconds; other requests go on meanwhile.
    Result<std::filesystem::path> path = locate(name);
    if (!path) return path.error();
    LoadParams load;
    load.threads = threads_;
    load.compute_type = compute_type_;
    load.allow_download = false;
    load.vocabulary_dir = model_dir_;
    Result<Whisper> loaded = Whisper::load(*path, load);
    if (!loaded) {
        if (loaded.error().code == ErrorCode::not_downloaded) return loaded.error();
        return Error{ErrorCode::internal, "The model \"" + name + "\" could not be loaded: " + loaded.error().message};
    }
    std::error_code ec;
    const uint64_t bytes = std::filesystem::file_size(*path, ec);
    if (log) log("loaded model \"" + name + "\" (" + std::to_string((ec ? 0 : bytes) >> 20) + " MB)");
    std::lock_guard lock(mutex_);
    const size_t id = next_id_++;
    entries_.push_back({id, name, std::make_unique<Whisper>(std::move(*loaded)), ec ? 0 : bytes, true});
    Whisper* whisper = entries_.back().whisper.get();
    evict_locked();
    return Lease(this, id, whisper);
}

void ModelCache::release(size_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id != id) continue;
        it->in_use = false;
        entries_.splice(entries_.end(), entries_, it);
        break;
    }
    evict_locked();
}

void ModelCache::evict_locked() {
    uint64_t total = 0;
    for (const Entry& e : entries_) total += e.bytes;
    for (auto it = entries_.begin(); it != entries_.end() && total > memory_bound_;) {
        if (it->in_use) {
            ++it;
            continue;
        }
        total -= it->bytes;
        if (log) log("let go of model \"" + it->name + "\" to stay within --model_memory_mb");
        it = entries_.erase(it);
    }
}

TranscriptionQueue::TranscriptionQueue(ModelCache& models, int workers, int waiting)
    : models_(models), capacity_(static_cast<size_t>(workers + waiting)) {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TranscriptionQueue::~TranscriptionQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& cancel : running_cancels_) cancel->store(true);
        waiting_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool TranscriptionQueue::full() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + running_ >= capacity_;
}

bool TranscriptionQueue::submit(Job job, std::function<void(Reply)> done) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || waiting_.size() + running_ >= capacity_) return false;
        waiting_.emplace_back(std::move(job), std::move(done));
    }
    wake_.notify_one();
    return true;
}

void TranscriptionQueue::work() {
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        auto [job, done] = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        running_cancels_.push_back(job.cancel);
        lock.unlock();
        Reply reply;
        try {
            reply = run(job);
        } catch (const std::exception& e) {
            // One request's failure must not take the server down with it.
            reply = error_reply(500, std::string("Internal error: ") + e.what());
        }
        lock.lock();
        --running_;
        std::erase(running_cancels_, job.cancel);
        lock.unlock();
        done(std::move(reply));
    }
}

Reply TranscriptionQueue::run(Job& job) {
    if (job.cancel->load()) return {.cancelled = true};
    if (on_start) on_start(job);
    Result<ModelCache::Lease> lease = models_.acquire(job.model);
    if (!lease) {
        const ErrorCode code = lease.error().code;
        const bool missing = code == ErrorCode::model || code == ErrorCode::not_downloaded;
        return error_reply(missing ? 404 : 500, lease.error().message, missing ? "model" : "");
    }
    TranscribeParams params = job.params;
    params.cancel = job.cancel.get();
    Result<Transcript> t = lease->whisper().transcribe_file(job.audio.path(), params);
    if (!t) {
        switch (t.error().code) {
            case ErrorCode::cancelled: return {.cancelled = true};
            case ErrorCode::audio: {
                // The engine names our temporary file; the client knows its own name for it.
                std::string message = t.error().message;
                for (const std::string& ours : {job.audio.path().string(), job.audio.path().filename().string()})
                    for (size_t at; (at = message.find(ours)) != std::string::npos;)
                        message.replace(at, ours.size(), job.audio_name);
                return error_reply(415,
                                   message +
                                       ". Send a recording in a format ffmpeg reads (wav, mp3, m4a, ogg, flac, "
                                       "webm, ...).",
                                   "file");
            }
            case ErrorCode::invalid_argument: return error_reply(400, t.error().message);
            default: return error_reply(500, t.error().message);
        }
    }
    Result<std::string> body = write_response(*t, *job.format, job.writer);
    if (!body) return error_reply(500, body.error().message);
    return {.status = 200, .content_type = std::string(job.format->content_type), .body = std::move(*body)};
}

}  // namespace lumaro::whisper::serve
