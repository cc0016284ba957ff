// What a running recorder says on its standard output, read on a thread of its own.
//
//   READY                    the stream is open and its first block is on disk
//   LEVEL <rms_db> <peak_db> the input level, sent on as InputLevelEvent
//   ERROR <reason>           why it could not start or had to end
//
// Once ready, a recorder that ends without a stop having been asked makes a
// RecordingEndedEvent. The reader owns the pipe; it looks at the recorder's
// exit without reaping it, so whoever holds the process handle must call
// finish() before reaping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "events.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro {

class RecorderOutput {
public:
    // Starts reading `out`; nullptr when no thread or wake-up pipe could be made.
    static std::unique_ptr<RecorderOutput> start(base::UniqueFd out, pid_t pid, EventSink& events);
    ~RecorderOutput();
    RecorderOutput(const RecorderOutput&) = delete;
    RecorderOutput& operator=(const RecorderOutput&) = delete;

    // Blocks until the ready line (nullopt) or the recorder's end or the time
    // limit (the reason it did not start).
    std::optional<std::string> wait_until_ready(std::chrono::milliseconds limit);

    // From now on the recorder's end is expected and sends no event.
    void expect_end();

    // expect_end(), then stops reading and joins the thread. Idempotent.
    void finish();

private:
    RecorderOutput(base::UniqueFd out, base::UniqueFd wake_read, base::UniqueFd wake_write, pid_t pid,
                   EventSink& events);
    void run();
    void take_line(std::string_view line);
    std::string end_reason();
    bool woken() const;

    base::UniqueFd out_;
    base::UniqueFd wake_read_;
    base::UniqueFd wake_write_;
    pid_t pid_;
    EventSink& events_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool ended_ = false;
    bool end_expected_ = false;
    std::string last_error_;
    std::string ended_reason_;
};

// "LEVEL <rms_db> <peak_db>" as an event: finite, floored at -120. nullopt for anything else.
std::optional<InputLevelEvent> parse_level_line(std::string_view line);

}  // namespace lumaro
