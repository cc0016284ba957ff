// One transcription call's daemon lines turned into the page's progress and
// segment events.
//
//   JobProgress job(app.events, "job-3", "/home/me/talk.mp3");
//   job.on_progress(*parse_progress(payload));   // for each PROGRESS: line
//   job.on_segment(*parse_segment(payload));     // for each SEGMENT: line
//
// Every event carries the call's job id. While transcribing, `done` never
// decreases; progress events come at most ten a second (a change of phase and
// the end of the audio always go out); the time left follows the pace so far,
// counted in the steps the daemon reports.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "events.h"
#include "lumaro/daemon_protocol.h"

namespace lumaro {

class JobProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    JobProgress(EventSink& events, std::string job, std::string file, Clock clock = std::chrono::steady_clock::now);

    void on_progress(const daemon::Progress& progress);
    void on_segment(const daemon::SegmentLine& segment);

private:
    static constexpr std::chrono::milliseconds kMinGap{100};

    EventSink& events_;
    std::string job_, file_;
    Clock clock_;
    std::chrono::steady_clock::time_point started_;
    std::string phase_;
    // Where the current phase began, in time and in `done`, for the pace.
    std::chrono::steady_clock::time_point phase_started_;
    double phase_first_done_ = 0;
    double done_ = 0;
    int steps_ = 0;  // reports in this phase that moved `done`
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

}  // namespace lumaro
