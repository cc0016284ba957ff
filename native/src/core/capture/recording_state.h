// The native recording session: the running recorder and the latest WAV path.
//
// A recorder's output reader is finished before its process is reaped or let
// go (see recorder_output.h).
//
// Two fields, each behind its own lock. Where both are held they are taken in
// the order recorder, then wav_path; the methods below are the only places that
// lock, so the order holds by construction.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/recorder_output.h"
#include "lumaro/base/child_process.h"
#include "script_paths.h"
#include "transcriber.h"

namespace lumaro {

// A recorder that reported it is capturing, and the reader of its output.
struct RunningRecorder {
    base::ChildProcess process;
    std::unique_ptr<RecorderOutput> output;
};

class RecordingState {
public:
    explicit RecordingState(ScriptPaths paths) : paths_(std::move(paths)) {}
    RecordingState(const RecordingState&) = delete;
    RecordingState& operator=(const RecordingState&) = delete;

    const ScriptPaths& paths() const { return paths_; }

    // How long a start waits for the recorder's first block.
    std::chrono::milliseconds ready_limit() const { return ready_limit_; }
    void set_ready_limit(std::chrono::milliseconds limit) { ready_limit_ = limit; }

    // Takes the running recorder out and ends it with SIGKILL, under the
    // recorder lock. Its pipes close; it is reaped in the background. A live
    // transcription of it is ended too (after the lock is let go).
    void kill_recorder();

    // Stores a newly launched recorder and its WAV path. A handle found in
    // place (from a start running at the same time) is let go without a signal.
    void store_recording(RunningRecorder recorder, std::string wav_path);

    // Whether a recorder is in place: a recording runs, or has ended by itself
    // and not yet been stopped.
    bool recording() const;

    // Takes the recorder out, leaving the field empty.
    std::optional<RunningRecorder> take_recorder();

    // A copy of the path of the latest successful start; the stored value stays.
    std::optional<std::string> wav_path() const;

    // A recorder started ahead in standby mode: its audio system loaded, it
    // waits for the next recording's line, so capture starts at once instead
    // of after PortAudio's start-up. Only where enabled (the app does).
    void enable_standby() { standby_enabled_ = true; }
    // Starts a new standby in place of the one held, which is let go.
    void prepare_standby();
    // The standby, if one is held and still waiting; the field is left empty.
    std::optional<base::ChildProcess> take_standby();

    // The window's Record and a dictation share the one recorder: starts are
    // taken one at a time, and while a dictation holds the recording the
    // window's Record is refused rather than taking the microphone from it.
    std::unique_lock<std::mutex> hold_starts() { return std::unique_lock(start_mutex_); }
    void set_dictating(bool dictating) { dictating_ = dictating; }
    bool dictating() const { return dictating_; }

    // The live transcription of the running recording, when it is a live one.
    // Storing replaces (and so ends) one found in place.
    void store_live(std::unique_ptr<LiveTranscription> live);
    std::unique_ptr<LiveTranscription> take_live();

private:
    ScriptPaths paths_;
    std::chrono::milliseconds ready_limit_{10'000};
    mutable std::mutex recorder_mutex_;
    std::optional<RunningRecorder> recorder_;
    mutable std::mutex wav_path_mutex_;
    std::optional<std::string> wav_path_;
    std::mutex start_mutex_;
    std::atomic<bool> dictating_{false};
    std::mutex live_mutex_;
    std::atomic<bool> standby_enabled_{false};
    std::mutex standby_mutex_;
    std::optional<base::ChildProcess> standby_;
    std::unique_ptr<LiveTranscription> live_;
};

// Collects the exit of a child that nobody waits for, on a detached thread, so
// that it leaves no zombie. The handle's pipes are closed first.
void reap_in_background(base::ChildProcess child);
void reap_in_background(RunningRecorder recorder);

}  // namespace lumaro
