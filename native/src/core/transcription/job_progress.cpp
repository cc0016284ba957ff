#include "transcription/job_progress.h"

#include <algorithm>
#include <cmath>

namespace lumaro {

namespace {

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

JobProgress::JobProgress(EventSink& events, std::string job, std::string file, Clock clock)
    : events_(events), job_(std::move(job)), file_(std::move(file)), clock_(std::move(clock)), started_(clock_()) {}

void JobProgress::on_progress(const daemon::Progress& progress) {
    const auto now = clock_();
    const bool new_phase = progress.phase != phase_;
    if (new_phase) {
        phase_ = progress.phase;
        phase_started_ = now;
        phase_first_done_ = progress.done;
        done_ = progress.done;
        steps_ = 0;
    }
    if (progress.done > done_) ++steps_;
    // The daemon never goes back, but the page relies on it: a bar that jumps back reads as a fault.
    done_ = std::max(done_, progress.done);
    const bool finished = progress.total > 0 && done_ >= progress.total;
    if (!new_phase && !finished && last_sent_ && now - *last_sent_ < kMinGap) return;

    // Unknown (negative) until the phase has moved: a pace needs two points.
    double eta_ms = -1;
    const double moved = done_ - phase_first_done_;
    if (finished) {
        eta_ms = 0;
    } else if (progress.total > 0 && moved > 0 && now > phase_started_ && steps_ > 0) {
        // Work comes in steps (a 30 s window each while transcribing) and a last part-filled window
        // costs a whole one: counted in steps, the first estimates are not short by that window.
        const double per_step = moved / steps_;
        const double steps_left = std::ceil((progress.total - done_) / per_step - 0.01);
        eta_ms = milliseconds(now - phase_started_) / steps_ * std::max(steps_left, 1.0);
    }
    last_sent_ = now;
    emit(events_, ProgressEvent{.job = job_,
                                .file = file_,
                                .phase = phase_,
                                .done = done_,
                                .total = progress.total,
                                .elapsed_ms = milliseconds(now - started_),
                                .eta_ms = eta_ms});
}

void JobProgress::on_segment(const daemon::SegmentLine& segment) {
    emit(events_, SegmentEvent{.job = job_, .start = segment.start, .end = segment.end, .text = segment.text});
}

}  // namespace lumaro
