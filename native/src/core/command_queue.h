// Runs jobs one at a time, in the order they were queued, on one thread of
// its own, so that a long command never holds the window's main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lumaro {

class CommandQueue {
public:
    CommandQueue();
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    void push(std::function<void()> job);
    // A job that may be dropped before it starts; then `dropped` is called
    // instead, with the reason given to drop_queued().
    void push(std::function<void()> job, std::function<void(const std::string& reason)> dropped);
    // Takes every droppable job that has not started off the queue and calls
    // their `dropped`, in queue order, on this thread. Gives how many there were.
    size_t drop_queued(const std::string& reason);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    struct Job {
        std::function<void()> run;
        std::function<void(const std::string&)> dropped;
    };
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace lumaro
