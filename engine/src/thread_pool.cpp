#include "thread_pool.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#define LUMARO_PAUSE() _mm_pause()
#else
#define LUMARO_PAUSE() ((void)0)
#endif

namespace lumaro::whisper {

namespace {
// Spinning pays only while both cores are ours; on a busy machine the thread we wait for may need
// our core, so after a short spin we yield it, and an idle worker soon sleeps.
constexpr int kSpinRounds = 2000;
constexpr int kYieldRounds = 200;
// Chunks per thread: enough for balance when one thread is slower, few enough to stay cheap.
constexpr int64_t kChunksPerThread = 4;

void backoff(int& spin) {
    if (spin++ < kSpinRounds)
        LUMARO_PAUSE();
    else
        std::this_thread::yield();
}
}  // namespace

ThreadPool::ThreadPool(int n_threads) : n_threads_(std::max(1, n_threads)) {
    for (int t = 1; t < n_threads_; ++t) workers_.emplace_back([this, t] { worker_loop(t); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void ThreadPool::run_chunks(int thread) {
    for (int64_t c; (c = next_chunk_.fetch_add(1, std::memory_order_relaxed)) < n_chunks_;) {
        const int64_t begin = c * chunk_, end = std::min(job_n_, begin + chunk_);
        (*job_)(begin, end, thread);
    }
}

void ThreadPool::worker_loop(int thread) {
    uint64_t seen = 0;
    for (;;) {
        uint64_t gen = generation_.load(std::memory_order_acquire);
        for (int spin = 0; gen == seen && spin < kSpinRounds + kYieldRounds;) {
            backoff(spin);
            gen = generation_.load(std::memory_order_acquire);
        }
        if (gen == seen) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            gen = generation_.load(std::memory_order_acquire);
        }
        seen = gen;
        if (stop_.load()) return;
        // Enter the job unless the caller has already finished and closed it.
        int state = job_state_.load(std::memory_order_acquire);
        while (state >= 0 && !job_state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
        }
        if (state < 0) continue;
        run_chunks(thread);
        job_state_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::parallel_for_indexed(int64_t n, int64_t min_per_thread,
                                      const std::function<void(int64_t, int64_t, int)>& fn) {
    if (n <= 0) return;
    const int64_t min_chunk = std::max<int64_t>(1, min_per_thread);
    if (n_threads_ == 1 || n < 2 * min_chunk) {
        fn(0, n, 0);
        return;
    }
    const int64_t n_chunks = std::min<int64_t>(n / min_chunk, kChunksPerThread * n_threads_);
    job_ = &fn;
    job_n_ = n;
    chunk_ = (n + n_chunks - 1) / n_chunks;
    n_chunks_ = (n + chunk_ - 1) / chunk_;
    next_chunk_.store(0, std::memory_order_relaxed);
    job_state_.store(0, std::memory_order_release);
    {
        // The lock orders the publication against a worker that is about to sleep.
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    wake_.notify_all();
    run_chunks(0);
    // Close the job once no worker is inside; a worker that wakes later finds it closed.
    int spin = 0;
    for (int expected = 0; !job_state_.compare_exchange_weak(expected, -1, std::memory_order_acq_rel); expected = 0)
        backoff(spin);
    job_ = nullptr;
}

void ThreadPool::parallel_for(int64_t n, int64_t min_per_thread, const std::function<void(int64_t, int64_t)>& fn) {
    parallel_for_indexed(n, min_per_thread, [&](int64_t b, int64_t e, int) { fn(b, e); });
}

}  // namespace lumaro::whisper
