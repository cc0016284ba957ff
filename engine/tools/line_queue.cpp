#include "line_queue.h"

namespace lumaro::whisper::tool {

LineQueue::LineQueue(std::istream& in) {
    in.tie(nullptr);
    reader_ = std::thread([this, &in] { run(in); });
}

LineQueue::~LineQueue() {
    if (reader_.joinable()) reader_.join();
}

void LineQueue::run(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

std::optional<std::string> LineQueue::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

LineQueue::Wait LineQueue::next_within(std::chrono::milliseconds limit, std::string& line) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !lines_.empty() || ended_; })) return Wait::timeout;
    if (lines_.empty()) return Wait::ended;
    line = std::move(lines_.front());
    lines_.pop_front();
    return Wait::line;
}

}  // namespace lumaro::whisper::tool
