#pragma once
// Stopping a transcription from outside: a flag that another thread or a signal handler sets. It is
// read once per encoder block and once per decoded token, which bounds how long a stop takes to a
// fraction of a second even for the large models.
#include <atomic>
#include <exception>

namespace lumaro::whisper {

// Thrown where the flag is found set; the public entry points turn it into ErrorCode::cancelled.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "transcription cancelled"; }
};

inline void throw_if_cancelled(const std::atomic<bool>* flag) {
    if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace lumaro::whisper
