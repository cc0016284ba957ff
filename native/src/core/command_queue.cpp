#include "command_queue.h"

#include <pthread.h>

#include <vector>

namespace lumaro {

CommandQueue::CommandQueue() : worker_([this] { run(); }) {}

CommandQueue::~CommandQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void CommandQueue::push(std::function<void()> job) { push(std::move(job), {}); }

void CommandQueue::push(std::function<void()> job, std::function<void(const std::string&)> dropped) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(job), std::move(dropped)});
    }
    wake_.notify_one();
}

size_t CommandQueue::drop_queued(const std::string& reason) {
    std::vector<Job> taken;
    {
        std::lock_guard lock(mutex_);
        std::deque<Job> kept;
        for (Job& job : jobs_) {
            if (job.dropped) {
                taken.push_back(std::move(job));
            } else {
                kept.push_back(std::move(job));
            }
        }
        jobs_ = std::move(kept);
    }
    // Outside the lock: a `dropped` may push again.
    for (Job& job : taken) job.dropped(reason);
    return taken.size();
}

void CommandQueue::run() {
    pthread_setname_np(pthread_self(), "commands");
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.run();
    }
}

}  // namespace lumaro
