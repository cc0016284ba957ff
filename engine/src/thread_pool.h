#pragma once
// A fixed set of worker threads for the element-wise and matrix-vector work that OpenBLAS does not
// do for us. Decoding issues many jobs of a few microseconds each, so an idle worker spins briefly
// before it sleeps: waking a sleeping thread costs more than most of those jobs.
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

  // Calls fn(thread, n_threads) once on every thread (the caller is thread 0) and waits for all.
  void run(const std::function<void(int thread, int n_threads)>& fn);

  // Splits [0, n) into one contiguous range per thread: fn(begin, end). Small n runs inline.
  void parallel_for(int64_t n, int64_t min_per_thread, const std::function<void(int64_t begin, int64_t end)>& fn);

 private:
  void worker_loop(int thread);

  int n_threads_;
  std::vector<std::thread> workers_;
  const std::function<void(int, int)>* job_ = nullptr;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace lumaro::whisper
