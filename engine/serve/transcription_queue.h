#pragma once
// The server's work: loaded models kept between requests, and a bounded queue of transcriptions run
// by a fixed number of workers, each with a model instance of its own (a Whisper serves one run at
// a time).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/whisper.h"
#include "multipart_upload.h"
#include "writers.h"

namespace lumaro::whisper::serve {

// Models by name, loaded on first use and kept; past memory_bound (the checkpoints' sizes, which
// is what their weights take) the least recently used idle ones are let go. Never downloads: the
// server answers with the models present.
class ModelCache {
public:
    ModelCache(std::filesystem::path model_dir, int threads, ComputeType compute_type, uint64_t memory_bound);

    // A model for one run, given back when the lease goes.
    class Lease {
    public:
        Lease(ModelCache* cache, size_t id, Whisper* whisper) : cache_(cache), id_(id), whisper_(whisper) {}
        Lease(Lease&& o) noexcept : cache_(o.cache_), id_(o.id_), whisper_(o.whisper_) { o.cache_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Whisper& whisper() { return *whisper_; }

    private:
        ModelCache* cache_;
        size_t id_;
        Whisper* whisper_;
    };

    // Fails with ErrorCode::model or not_downloaded for a name that is not here.
    Result<Lease> acquire(const std::string& name);
    // Whether the name can be served (without loading it).
    Result<std::filesystem::path> locate(const std::string& name) const;

    std::filesystem::path model_dir() const { return model_dir_; }

    // Told of each load and each model let go, for the log; set before the first acquire.
    std::function<void(const std::string&)> log;

private:
    struct Entry {
        size_t id;
        std::string name;
        std::unique_ptr<Whisper> whisper;
        uint64_t bytes;
        bool in_use;
    };
    void release(size_t id);
    void evict_locked();

    std::filesystem::path model_dir_;
    int threads_;
    ComputeType compute_type_;
    uint64_t memory_bound_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // least recently used first
    size_t next_id_ = 0;
};

// What a request asks of the engine, checked.
struct Job {
    std::string model;
    TranscribeParams params;  // callbacks and cancel are the queue's
    WriterOptions writer;
    const ResponseFormat* format = nullptr;
    TempFile audio;
    std::string audio_name;  // the client's name for the file, for messages
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    bool cancelled = false;  // the client went away; nobody reads the reply
};

// An OpenAI error object: {"error": {"message", "type", "param", "code"}}.
Reply error_reply(int status, const std::string& message, const std::string& param = "");

class TranscriptionQueue {
public:
    // workers run at once; waiting more can wait for one.
    TranscriptionQueue(ModelCache& models, int workers, int waiting);
    ~TranscriptionQueue();  // cancels what runs, drops what waits, joins the workers
    TranscriptionQueue(const TranscriptionQueue&) = delete;
    TranscriptionQueue& operator=(const TranscriptionQueue&) = delete;

    // done is called on a worker thread with the reply. False (and done never called) when the
    // queue is full.
    bool submit(Job job, std::function<void(Reply)> done);
    // Whether a submit now would be refused.
    bool full() const;

    // Called on the worker's thread as a job starts and as it ends, for the log.
    std::function<void(const Job&)> on_start;

private:
    void work();
    Reply run(Job& job);

    ModelCache& models_;
    size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<Job, std::function<void(Reply)>>> waiting_;
    size_t running_ = 0;
    std::vector<std::shared_ptr<std::atomic<bool>>> running_cancels_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace lumaro::whisper::serve
