#include "capture/recording_state.h"

#include <exception>
#include <thread>
#include <utility>

namespace lumaro {

void reap_in_background(base::ChildProcess child) {
    child.stdin_fd().reset();
    child.stdout_fd().reset();
    child.stderr_fd().reset();
    try {
        std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::exception&) {
        // No thread: the child stays a zombie until the app ends, which harms nothing else.
    }
}

void reap_in_background(RunningRecorder recorder) {
    if (recorder.output) recorder.output->finish();
    reap_in_background(std::move(recorder.process));
}

void RecordingState::kill_recorder() {
    // Declared first, so it ends after the lock is let go: ending it waits for the daemon.
    std::unique_ptr<LiveTranscription> live = take_live();
    std::lock_guard lock(recorder_mutex_);
    if (!recorder_) return;
    // Its end is ours, so it is no news for the page.
    if (recorder_->output) recorder_->output->expect_end();
    recorder_->process.kill_hard();
    RunningRecorder killed = std::move(*recorder_);
    recorder_.reset();
    reap_in_background(std::move(killed));
}

void RecordingState::store_recording(RunningRecorder recorder, std::string wav_path) {
    std::lock_guard recorder_lock(recorder_mutex_);
    if (recorder_) {
        RunningRecorder displaced = std::move(*recorder_);
        reap_in_background(std::move(displaced));
    }
    recorder_.emplace(std::move(recorder));
    std::lock_guard wav_path_lock(wav_path_mutex_);
    wav_path_ = std::move(wav_path);
}

void RecordingState::prepare_standby() {
    if (!standby_enabled_) return;
    auto spawned = base::ChildProcess::spawn({.program = paths_.python_env,
                                              .args = {paths_.recorder_script, "standby"},
                                              .in = base::Stdio::pipe,
                                              .out = base::Stdio::pipe,
                                              .err = base::Stdio::inherit});
    std::optional<base::ChildProcess> displaced;
    {
        std::lock_guard lock(standby_mutex_);
        displaced = std::move(standby_);
        standby_.reset();
        // Without one, the next recording starts its recorder as it always did.
        if (spawned) standby_.emplace(std::move(spawned).value());
    }
    // Its input closes, so it ends by itself.
    if (displaced) reap_in_background(std::move(*displaced));
}

std::optional<base::ChildProcess> RecordingState::take_standby() {
    std::optional<base::ChildProcess> taken;
    {
        std::lock_guard lock(standby_mutex_);
        taken = std::move(standby_);
        standby_.reset();
    }
    if (taken && taken->has_exited()) return std::nullopt;
    return taken;
}

bool RecordingState::recording() const {
    std::lock_guard lock(recorder_mutex_);
    return recorder_.has_value();
}

std::optional<RunningRecorder> RecordingState::take_recorder() {
    std::lock_guard lock(recorder_mutex_);
    std::optional<RunningRecorder> taken = std::move(recorder_);
    recorder_.reset();
    return taken;
}

std::optional<std::string> RecordingState::wav_path() const {
    std::lock_guard lock(wav_path_mutex_);
    return wav_path_;
}

void RecordingState::store_live(std::unique_ptr<LiveTranscription> live) {
    std::unique_ptr<LiveTranscription> replaced;
    std::lock_guard lock(live_mutex_);
    replaced = std::exchange(live_, std::move(live));
}

std::unique_ptr<LiveTranscription> RecordingState::take_live() {
    std::lock_guard lock(live_mutex_);
    return std::move(live_);
}

}  // namespace lumaro
