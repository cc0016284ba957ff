#pragma once
// When live transcription commits words, what it keeps of the audio and how often it runs, decided
// from hypotheses alone: no model, no audio, no clock, so every rule can be tested on made-up words.
//
// Local agreement: the growing audio buffer is transcribed again every step; the longest prefix on
// which two consecutive hypotheses agree is committed, and never changes after. The buffer is cut at
// the end of the last segment whose words are all committed, and the committed text becomes the
// prompt of the next hypothesis, so the model keeps its context without re-reading old audio.
//
//   StreamingPolicy policy(options);
//   while (recording) {
//       if (!policy.update_due(audio_end)) continue;
//       if (!voiced(new audio)) { show(policy.skip_silence(audio_end)); continue; }
//       Hypothesis h = transcribe(audio from policy.buffer_start(), prompt = policy.prompt());
//       show(policy.take(h, audio_end));
//       policy.timed(seconds the update took);
//   }
//   show(policy.finish(transcribe(...)));
#include <cstddef>
#include <string>
#include <vector>

namespace lumaro::whisper {

struct StreamingOptions {
    double step_seconds = 1.0;       // audio between updates while the machine keeps up
    double max_step_seconds = 8.0;   // the widest step when it does not
    double max_buffer_seconds = 25;  // past this the buffer is cut even inside a segment (a window is 30 s)
    // Silence this long after speech commits a tail that hypotheses would not agree on.
    double silence_commit_seconds = 2.0;
    // Audio kept before the first voiced frame when silence is dropped, so a word's onset survives.
    double silence_keep_seconds = 0.5;
    size_t prompt_chars = 200;  // the end of the committed text given as the prompt
};

struct HypothesisWord {
    std::string text;               // as decoded, with its leading space
    double start = 0.0, end = 0.0;  // seconds from the start of the stream
};

// One transcription of the buffer: its words in order and where its segments end.
struct Hypothesis {
    std::vector<HypothesisWord> words;
    std::vector<double> segment_ends;  // seconds from the start of the stream, ascending
};

// What the page shows: committed + tail is the running text.
struct LiveText {
    std::string committed;                        // never changes, only grows
    std::string tail;                             // the latest hypothesis past the committed words
    std::vector<HypothesisWord> newly_committed;  // committed by this update
    bool behind = false;                          // updates take longer than the audio they cover
};

class StreamingPolicy {
public:
    explicit StreamingPolicy(StreamingOptions options = {});

    // Where the audio given to the next hypothesis starts, in seconds from the start of the stream.
    double buffer_start() const { return buffer_start_; }
    // The prompt of the next hypothesis: the end of the committed text, cut at a word boundary.
    std::string prompt() const;
    double step() const { return step_; }
    // The last update took longer than the step it was configured for.
    bool behind() const { return behind_; }
    // A hypothesis is wanted for this audio: it has voice, or words are waiting for agreement.
    bool wants_hypothesis(bool voiced) const { return voiced || !pending_.empty(); }
    const std::vector<HypothesisWord>& committed_words() const { return committed_; }

    // A step's worth of audio has arrived since the last update (the first needs one step of audio).
    bool update_due(double audio_end) const { return audio_end - last_update_end_ >= step_; }

    // No hypothesis is wanted (see wants_hypothesis): the silent audio leaves the buffer.
    LiveText skip_silence(double audio_end);

    // A hypothesis of the buffer's audio up to audio_end: commits what it agrees on with the previous
    // one and cuts the buffer after the last fully committed segment. voiced: whether the audio since
    // the last update has voice; a tail still pending after silence_commit_seconds of silence is
    // committed as it stands.
    LiveText take(const Hypothesis& hypothesis, double audio_end, bool voiced = true);

    // The recording has ended: the last hypothesis is committed whole.
    LiveText finish(const Hypothesis& hypothesis);

    // How long the last update took: a step the machine cannot keep up with widens (up to
    // max_step_seconds), and narrows back once updates are quick again.
    void timed(double update_seconds);

private:
    std::vector<HypothesisWord> fresh_words(const Hypothesis& hypothesis) const;
    void commit(std::vector<HypothesisWord> words, LiveText& out);
    void cut_after_committed_segment(const Hypothesis& hypothesis);
    LiveText text(std::vector<HypothesisWord> newly_committed) const;

    StreamingOptions options_;
    std::vector<HypothesisWord> committed_;
    std::vector<HypothesisWord> pending_;  // the previous hypothesis past the committed words
    double buffer_start_ = 0.0;
    double last_update_end_ = 0.0;
    double silent_since_ = -1.0;  // where the current run of silence began; -1: none
    double step_;
    bool behind_ = false;
};

// Words that compare equal for agreement: the same text once surrounding white space is dropped.
bool same_word(const HypothesisWord& a, const HypothesisWord& b);

}  // namespace lumaro::whisper
