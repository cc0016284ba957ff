#pragma once
// A fixed set of worker threads for the element-wise and matrix-vector work that OpenBLAS does not
// do for us. Decoding issues many jobs of a few microseconds each, so an idle worker spins briefly
// before it sleeps. A job is cut into chunks that any thread takes from a shared counter: when a
// worker is slow to wake (the machine is busy), the caller simply does the rest itself.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaro::whisper {

class ThreadPool {
public:
    // n_threads counts the calling thread; 1 means everything runs on the caller.
    explicit ThreadPool(int n_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return n_threads_; }

    // Calls fn(begin, end) over chunks covering [0, n); returns when all are done. Below
    // 2 * min_per_thread items everything runs inline.
    void parallel_for(int64_t n, int64_t min_per_thread, const std::function<void(int64_t begin, int64_t end)>& fn);
    // The same, also passing the index (0 .. size() - 1) of the thread running the chunk, for
    // per-thread scratch.
    void parallel_for_indexed(int64_t n, int64_t min_per_thread,
                              const std::function<void(int64_t begin, int64_t end, int thread)>& fn);

private:
    void worker_loop(int thread);
    void run_chunks(int thread);

    int n_threads_;
    std::vector<std::thread> workers_;
    // The current job; written only while job_state_ is closed (-1).
    const std::function<void(int64_t, int64_t, int)>* job_ = nullptr;
    int64_t job_n_ = 0, chunk_ = 1, n_chunks_ = 0;
    std::atomic<int64_t> next_chunk_{0};
    // -1: closed; otherwise the number of workers inside the job.
    std::atomic<int> job_state_{-1};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

}  // namespace lumaro::whisper
