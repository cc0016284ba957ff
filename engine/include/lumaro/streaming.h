#pragma once
// Live transcription: samples go in while someone speaks, text comes out as it settles.
//
//   StreamingParams params;                       // 1 s step; language detected from the first speech
//   StreamingSession live(*whisper, params);
//   while (recording) {
//       live.add_samples(block);                  // 16 kHz mono in [-1, 1], as it is captured
//       Result<std::optional<LiveUpdate>> u = live.update();   // runs the model when a step is due
//       if (u && *u) show((*u)->committed, (*u)->tail);
//   }
//   Result<Transcript> text = live.finish();      // the tail settled, committed text unchanged
//
// Every step the audio buffer is transcribed again; words two consecutive hypotheses agree on are
// committed and never change; the buffer is cut after the last fully committed segment and the
// committed text goes on as the prompt. Silence (by energy) runs no model at all.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <lumaro/whisper.h>

namespace lumaro::whisper {

struct StreamingParams {
    // Language code; unset: detected from the first hypothesis, then kept for the session.
    std::optional<std::string> language;
    std::string task = "transcribe";
    // Words and names to spell right (lumaro/vocabulary.h), kept ahead of the committed text in
    // every hypothesis's prompt.
    std::optional<std::string> initial_prompt;
    // Audio between updates; widened up to max_step_seconds while updates take longer than that.
    double step_seconds = 1.0;
    double max_step_seconds = 8.0;
    // Each update's hypothesis decoded again where it loops (TranscribeParams::loop_guard).
    bool loop_guard = false;
    // Decides which new audio has speech; must outlive the session. Unset: the energy gate below.
    const VoiceDetector* voice_detector = nullptr;
    // Without a detector, audio whose 30 ms frames all stay at or below this RMS level (dBFS) is silence.
    double voice_threshold_db = -45.0;
    // Seconds on a monotonic clock, to time the updates; empty: std::chrono::steady_clock.
    std::function<double()> clock;
    // Called with every hypothesis: the committed text it was given as its previous text, and what it
    // heard in the buffer, whose audio starts buffer_start seconds into the stream (tests and
    // diagnostics).
    std::function<void(double buffer_start, std::span<const float> buffer, const std::string& prompt,
                       const Transcript& hypothesis)>
        on_hypothesis;
};

struct LiveUpdate {
    std::string committed;       // only ever grows
    std::string tail;            // may still change; committed + tail is the running text
    bool behind = false;         // the last update took longer than the configured step
    double audio_seconds = 0.0;  // audio received so far
    // The words this update committed, timed in seconds from the start of the stream (probability 0).
    std::vector<Word> newly_committed;
};

class StreamingSession {
public:
    // The model must outlive the session and run nothing else meanwhile.
    StreamingSession(Whisper& whisper, StreamingParams params);
    StreamingSession(StreamingSession&&) noexcept;
    StreamingSession& operator=(StreamingSession&&) noexcept;
    ~StreamingSession();

    // 16 kHz mono samples in [-1, 1], appended to the stream.
    void add_samples(std::span<const float> samples);

    // When a step of audio has arrived since the last update, runs one (a hypothesis, or the silence
    // gate's verdict) and gives the text; nullopt when none was due.
    Result<std::optional<LiveUpdate>> update();

    // The end of the stream: the rest of the buffer is transcribed and committed. The text is the
    // committed text; segments are runs of committed words split at pauses of a second or more.
    Result<Transcript> finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro::whisper
