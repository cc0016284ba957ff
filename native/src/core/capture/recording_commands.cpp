// start_native_recording and stop_native_recording.
#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "capture/commands.h"
#include "common/paths.h"
#include "lumaro/base/fd_io.h"
#include "lumaro/base/utf8.h"

namespace lumaro {
namespace {

constexpr const char* kEnvMissing = "Python Whisper Virtual Env not found.";

// Tells the recorder to finish and collects it. Its stdin gets one line feed
// and then end of input; a recorder that has already gone makes the write fail
// with EPIPE (the app ignores SIGPIPE), which changes nothing here.
void finish_recorder(RunningRecorder& running) {
    // First the reader, so that the process is not reaped under it; the
    // recorder writes on to a closed pipe without harm.
    if (running.output) running.output->finish();
    base::ChildProcess& recorder = running.process;
    base::UniqueFd input = std::move(recorder.stdin_fd());
    if (input.valid()) {
        const char line_feed = '\n';
        while (::write(input.get(), &line_feed, 1) < 0 && errno == EINTR) {
        }
        input.reset();
    }
    (void)recorder.wait();
}

// Gives the standby its recording; false when it cannot take it (then it is let go).
bool hand_recording(base::ChildProcess& standby, const std::string& wav_path, const std::string& device) {
    // The line's separators cannot be part of what it carries.
    const auto plain = [](const std::string& text) { return text.find_first_of("\t\n") == std::string::npos; };
    if (!plain(wav_path) || !plain(device) || !standby.stdin_fd().valid()) return false;
    return base::write_all(standby.stdin_fd(), "record\t" + wav_path + "\t" + device + "\n").ok();
}

base::Result<base::ChildProcess> start_recorder(RecordingState& state, const std::string& wav_path,
                                                const std::string& device) {
    if (std::optional<base::ChildProcess> standby = state.take_standby()) {
        if (hand_recording(*standby, wav_path, device)) return std::move(*standby);
        standby->kill_hard();
        reap_in_background(std::move(*standby));
    }
    const ScriptPaths& paths = state.paths();
    return base::ChildProcess::spawn({.program = paths.python_env,
                                      .args = {paths.recorder_script, "record", wav_path, device},
                                      .in = base::Stdio::pipe,
                                      .out = base::Stdio::pipe,
                                      .err = base::Stdio::inherit});
}

}  // namespace

std::string recording_wav_path() {
    return base::utf8_lossy((std::filesystem::path(temp_dir()) / "talvik_native_mic.wav").string());
}

CommandResult<std::string> handle(AppServices& app, StartRecordingRequest request) {
    std::unique_lock starts = app.recording.hold_starts();
    if (app.recording.dictating()) return base::Error{kDictationHoldsRecording};
    return start_recording(app, request.device_index);
}

CommandResult<std::string> start_recording(AppServices& app, const std::string& device_index) {
    RecordingState& state = app.recording;
    const ScriptPaths& paths = state.paths();
    if (!path_exists(paths.python_env)) return base::Error{kEnvMissing};
    std::string wav_path = recording_wav_path();

    state.kill_recorder();

    auto spawned = start_recorder(state, wav_path, device_index);
    if (!spawned) return base::Error{"Failed to start recording process: " + spawned.error().message};
    RunningRecorder recorder{std::move(spawned).value(), nullptr};
    const pid_t pid = recorder.process.pid();
    recorder.output = RecorderOutput::start(std::move(recorder.process.stdout_fd()), pid, app.events);
    if (!recorder.output) {
        recorder.process.kill_hard();
        reap_in_background(std::move(recorder));
        return base::Error{"Failed to start recording process: no thread to read the recorder"};
    }

    // The recording starts with its first block, so the page's clock and the
    // file's length agree.
    if (std::optional<std::string> reason = recorder.output->wait_until_ready(state.ready_limit())) {
        recorder.output->expect_end();
        recorder.process.kill_hard();
        reap_in_background(std::move(recorder));
        state.prepare_standby();
        return base::Error{"Recording could not start: " + *reason};
    }
    state.store_recording(std::move(recorder), std::move(wav_path));
    return std::string("Recording started");
}

CommandResult<TranscriptionReply> handle(AppServices& app, StopRecordingRequest request) {
    if (app.recording.dictating()) return base::Error{kDictationHoldsRecording};
    return stop_recording(app, std::move(request), app.transcriber);
}

CommandResult<TranscriptionReply> stop_recording(AppServices& app, StopRecordingRequest request,
                                                 Transcriber& transcriber) {
    RecordingState& state = app.recording;
    std::optional<RunningRecorder> recorder = state.take_recorder();
    std::optional<std::string> wav_path = state.wav_path();
    if (!wav_path) {
        if (recorder) reap_in_background(std::move(*recorder));
        return base::Error{"No active recording session path found."};
    }
    // With no recorder taken (an earlier stop collected it, or the last start
    // failed after an earlier success), the previous recording is transcribed again.
    // A recorder that ended by itself is collected here, and what it captured
    // is transcribed.
    std::unique_ptr<LiveTranscription> live = state.take_live();
    if (recorder) finish_recorder(*recorder);
    recorder.reset();
    // Ready for the next take while this one is transcribed.
    state.prepare_standby();
    // The file is complete: a live transcription settles its last words. One
    // that failed leaves the recording to be transcribed whole, as any other.
    if (live) {
        CommandResult<TranscriptionReply> settled = live->finish();
        if (settled) return settled;
    }
    return transcriber.transcribe_file(transcription_of(std::move(*wav_path), std::move(request)));
}

}  // namespace lumaro
