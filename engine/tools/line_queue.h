#pragma once
// The daemon's standard input, read on a thread of its own, so that a live stream can watch for
// its stop line while it works instead of blocking on the next request.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lumaro::whisper::tool {

class LineQueue {
public:
    // Starts reading `in` at once; `in` must outlive the queue. Reading never flushes a tied stream:
    // the reader thread must not touch the output the daemon writes.
    explicit LineQueue(std::istream& in);
    // Waits for the reader, which ends at the end of input.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // The next line (a trailing carriage return dropped); nullopt at the end of input.
    std::optional<std::string> next();

    enum class Wait { line, timeout, ended };
    // Like next(), but gives up after `limit`.
    Wait next_within(std::chrono::milliseconds limit, std::string& line);

private:
    void run(std::istream& in);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace lumaro::whisper::tool
