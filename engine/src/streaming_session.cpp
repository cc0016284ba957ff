// The live session: the audio buffer and the model calls around the streaming policy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "lumaro/streaming.h"
#include "mel.h"
#include "streaming_policy.h"
#include "vad.h"
#include "voice_gate.h"

namespace lumaro::whisper {

namespace {

// A pause this long between committed words starts a new segment of the final transcript.
constexpr double kSegmentPauseSeconds = 1.0;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t to_samples(double seconds) { return static_cast<int64_t>(std::llround(seconds * kSampleRate)); }

StreamingOptions policy_options(const StreamingParams& p) {
    StreamingOptions o;
    o.step_seconds = p.step_seconds;
    o.max_step_seconds = std::max(p.step_seconds, p.max_step_seconds);
    return o;
}

// The hypothesis's words and segment ends, moved from buffer time to stream time.
Hypothesis to_hypothesis(const Transcript& t, double offset) {
    Hypothesis h;
    for (const Segment& s : t.segments) {
        if (s.words.empty()) continue;
        for (const Word& w : s.words) h.words.push_back({w.word, offset + w.start, offset + w.end});
        h.segment_ends.push_back(offset + s.end);
    }
    std::sort(h.segment_ends.begin(), h.segment_ends.end());
    return h;
}

std::vector<Segment> segments_of(const std::vector<HypothesisWord>& words) {
    std::vector<Segment> out;
    for (const HypothesisWord& w : words) {
        if (out.empty() || w.start - out.back().end >= kSegmentPauseSeconds) {
            Segment s;
            s.id = static_cast<int32_t>(out.size());
            s.seek = static_cast<int32_t>(std::lround(w.start * kSampleRate / kHopLength));
            s.start = w.start;
            out.push_back(std::move(s));
        }
        Segment& s = out.back();
        s.text += w.text;
        s.end = std::max(s.end, w.end);
        s.words.push_back({w.text, w.start, w.end, 0.0});
    }
    return out;
}

}  // namespace

struct StreamingSession::Impl {
    Impl(Whisper& w, StreamingParams p) : whisper(w), params(std::move(p)), policy(policy_options(params)) {
        if (!params.clock) params.clock = steady_seconds;
        if (params.voice_detector != nullptr) voice.emplace(*params.voice_detector);
        language = params.language;
        if (language && (language->empty() || *language == "auto")) language.reset();
    }

    // Whether audio no update has judged yet has speech: by the detector when there is one (a
    // frame it cuts short waits for the next call), else by level.
    bool voiced(std::span<const float> fresh, bool last) {
        if (!voice) return has_voice(fresh, params.voice_threshold_db);
        std::vector<float> p = voice->push(fresh);
        if (last) std::ranges::copy(voice->finish(), std::back_inserter(p));
        return std::ranges::any_of(p, [](float x) { return x >= SpeechOptions{}.threshold; });
    }

    double buffer_start() const { return static_cast<double>(buffer_offset) / kSampleRate; }
    double audio_end() const {
        return static_cast<double>(buffer_offset + static_cast<int64_t>(buffer.size())) / kSampleRate;
    }

    // The buffer's audio, transcribed with the vocabulary and then the committed text as its prompt.
    Result<Hypothesis> hypothesis() {
        TranscribeParams tp;
        tp.language = language;
        tp.task = params.task;
        // A fallback would re-decode at up to five temperatures: live text cannot wait for that.
        tp.temperatures = {0.0f};
        tp.word_timestamps = true;
        tp.initial_prompt = params.initial_prompt;
        tp.carry_initial_prompt = true;
        tp.loop_guard = params.loop_guard;
        if (std::string prompt = policy.prompt(); !prompt.empty()) tp.previous_text = std::move(prompt);
        Result<Transcript> t = whisper.transcribe_samples(buffer, tp);
        if (!t) return t.error();
        if (!language) language = t->language;
        detected_language = t->language;
        prompt_dropped = t->prompt_dropped;
        if (params.on_hypothesis) params.on_hypothesis(buffer_start(), buffer, tp.previous_text.value_or(""), *t);
        return to_hypothesis(*t, buffer_start());
    }

    // Drops the audio before the policy's buffer start.
    void cut() {
        const int64_t keep_from = std::clamp<int64_t>(to_samples(policy.buffer_start()), buffer_offset,
                                                      buffer_offset + static_cast<int64_t>(buffer.size()));
        buffer.erase(buffer.begin(), buffer.begin() + (keep_from - buffer_offset));
        buffer_offset = keep_from;
        heard_from = std::max(heard_from, buffer_offset);
    }

    LiveUpdate to_update(const LiveText& text) const {
        LiveUpdate u{text.committed, text.tail, text.behind, audio_end(), {}};
        for (const HypothesisWord& w : text.newly_committed) u.newly_committed.push_back({w.text, w.start, w.end, 0.0});
        return u;
    }

    Whisper& whisper;
    StreamingParams params;
    StreamingPolicy policy;
    std::optional<VoiceStream> voice;
    std::optional<std::string> language;
    std::string detected_language;
    std::string prompt_dropped;  // of the vocabulary, as the last hypothesis found it
    std::vector<float> buffer;   // the stream from sample buffer_offset on
    int64_t buffer_offset = 0;
    int64_t heard_from = 0;  // the first sample no update has judged yet
};

StreamingSession::StreamingSession(Whisper& whisper, StreamingParams params)
    : impl_(std::make_unique<Impl>(whisper, std::move(params))) {}
StreamingSession::StreamingSession(StreamingSession&&) noexcept = default;
StreamingSession& StreamingSession::operator=(StreamingSession&&) noexcept = default;
StreamingSession::~StreamingSession() = default;

void StreamingSession::add_samples(std::span<const float> samples) {
    impl_->buffer.insert(impl_->buffer.end(), samples.begin(), samples.end());
}

Result<std::optional<LiveUpdate>> StreamingSession::update() {
    Impl& m = *impl_;
    const double end = m.audio_end();
    if (!m.policy.update_due(end)) return std::optional<LiveUpdate>{};
    const std::span<const float> fresh(m.buffer.data() + (m.heard_from - m.buffer_offset),
                                       m.buffer.size() - static_cast<size_t>(m.heard_from - m.buffer_offset));
    const bool voiced = m.voiced(fresh, false);
    m.heard_from = m.buffer_offset + static_cast<int64_t>(m.buffer.size());
    LiveText text;
    if (!m.policy.wants_hypothesis(voiced)) {
        text = m.policy.skip_silence(end);
    } else {
        const double started = m.params.clock();
        Result<Hypothesis> h = m.hypothesis();
        if (!h) return h.error();
        text = m.policy.take(*h, end, voiced);
        m.policy.timed(m.params.clock() - started);
        text.behind = m.policy.behind();
    }
    m.cut();
    return std::optional<LiveUpdate>{m.to_update(text)};
}

Result<Transcript> StreamingSession::finish() {
    Impl& m = *impl_;
    Hypothesis h;
    // Audio no hypothesis has heard yet, or words still waiting: the buffer is heard once more.
    const std::span<const float> fresh(m.buffer.data() + (m.heard_from - m.buffer_offset),
                                       m.buffer.size() - static_cast<size_t>(m.heard_from - m.buffer_offset));
    if (!m.buffer.empty() && m.policy.wants_hypothesis(m.voiced(fresh, true))) {
        Result<Hypothesis> heard = m.hypothesis();
        if (!heard) return heard.error();
        h = std::move(*heard);
    }
    const LiveText text = m.policy.finish(h);
    m.heard_from = m.buffer_offset + static_cast<int64_t>(m.buffer.size());
    Transcript out;
    out.text = text.committed;
    out.segments = segments_of(m.policy.committed_words());
    out.language = m.language.value_or(m.detected_language);
    out.prompt_dropped = m.prompt_dropped;
    if (out.language.empty() && !m.whisper.multilingual()) out.language = "en";
    return out;
}

}  // namespace lumaro::whisper
