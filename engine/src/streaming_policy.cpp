#include "streaming_policy.h"

#include <algorithm>
#include <string_view>

namespace lumaro::whisper {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view trimmed_end(std::string_view s) {
    const size_t e = s.find_last_not_of(kSpace);
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string joined(const std::vector<HypothesisWord>& words) {
    std::string out;
    for (const HypothesisWord& w : words) out += w.text;
    return out;
}

// A hypothesis made after a cut may start again with the words that ended the committed text: the
// prompt told the model what came before, and it sometimes repeats it.
constexpr size_t kMaxRepeatedWords = 5;
// Only words starting this close after the committed end can be such a repeat.
constexpr double kRepeatWindowSeconds = 1.0;
// Word times move a little between hypotheses; a word starting this much before the committed end
// is still taken as new.
constexpr double kTimeSlackSeconds = 0.1;

}  // namespace

bool same_word(const HypothesisWord& a, const HypothesisWord& b) { return trimmed(a.text) == trimmed(b.text); }

StreamingPolicy::StreamingPolicy(StreamingOptions options) : options_(options), step_(options.step_seconds) {}

std::string StreamingPolicy::prompt() const {
    const std::string text(trimmed(joined(committed_)));
    if (text.size() <= options_.prompt_chars) return text;
    size_t from = text.size() - options_.prompt_chars;
    // At a word boundary when there is one, else at least at a character boundary.
    if (const size_t space = text.find(' ', from); space != std::string::npos) {
        from = space + 1;
    } else {
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
    return text.substr(from);
}

std::vector<HypothesisWord> StreamingPolicy::fresh_words(const Hypothesis& hypothesis) const {
    const double committed_end = committed_.empty() ? -1.0 : committed_.back().end;
    std::vector<HypothesisWord> fresh;
    for (const HypothesisWord& w : hypothesis.words) {
        if (trimmed(w.text).empty()) continue;
        if (!committed_.empty() && w.start <= committed_end - kTimeSlackSeconds) continue;
        fresh.push_back(w);
    }
    if (committed_.empty() || fresh.empty() || fresh.front().start > committed_end + kRepeatWindowSeconds) return fresh;
    for (size_t n = std::min({kMaxRepeatedWords, committed_.size(), fresh.size()}); n > 0; --n) {
        const bool repeated =
            std::equal(committed_.end() - static_cast<std::ptrdiff_t>(n), committed_.end(), fresh.begin(), same_word);
        if (repeated) {
            fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(n));
            break;
        }
    }
    return fresh;
}

void StreamingPolicy::commit(std::vector<HypothesisWord> words, LiveText& out) {
    for (HypothesisWord& w : words) {
        committed_.push_back(w);
        out.newly_committed.push_back(std::move(w));
    }
}

void StreamingPolicy::cut_after_committed_segment(const Hypothesis& hypothesis) {
    if (committed_.empty()) return;
    const double committed_end = committed_.back().end;
    for (auto e = hypothesis.segment_ends.rbegin(); e != hypothesis.segment_ends.rend(); ++e) {
        // A segment ending after the committed words still has words pending.
        if (*e > committed_end + 1e-9) continue;
        if (*e > buffer_start_) buffer_start_ = *e;
        return;
    }
}

LiveText StreamingPolicy::text(std::vector<HypothesisWord> newly_committed) const {
    LiveText out;
    out.committed = std::string(trimmed(joined(committed_)));
    const std::string tail = joined(pending_);
    out.tail = std::string(out.committed.empty() ? trimmed(tail) : trimmed_end(tail));
    out.newly_committed = std::move(newly_committed);
    out.behind = behind_;
    return out;
}

LiveText StreamingPolicy::skip_silence(double audio_end) {
    if (silent_since_ < 0) silent_since_ = last_update_end_;
    last_update_end_ = audio_end;
    // Nothing pending means every word heard so far is committed: the silence can go.
    if (pending_.empty()) buffer_start_ = std::max(buffer_start_, audio_end - options_.silence_keep_seconds);
    return text({});
}

LiveText StreamingPolicy::take(const Hypothesis& hypothesis, double audio_end, bool voiced) {
    if (voiced) {
        silent_since_ = -1.0;
    } else if (silent_since_ < 0) {
        silent_since_ = last_update_end_;
    }
    last_update_end_ = audio_end;
    std::vector<HypothesisWord> fresh = fresh_words(hypothesis);
    size_t agreed = 0;
    while (agreed < fresh.size() && agreed < pending_.size() && same_word(fresh[agreed], pending_[agreed])) ++agreed;
    LiveText out;
    // The newer hypothesis's times: it has heard more of the audio.
    commit(std::vector<HypothesisWord>(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(agreed)), out);
    pending_.assign(fresh.begin() + static_cast<std::ptrdiff_t>(agreed), fresh.end());
    // The speaker has paused: hypotheses that still disagree will not settle on more audio.
    if (!voiced && audio_end - silent_since_ >= options_.silence_commit_seconds) {
        commit(std::move(pending_), out);
        pending_.clear();
    }
    cut_after_committed_segment(hypothesis);
    // Past this a window could not hold the buffer: the hypothesis stands as it is.
    if (audio_end - buffer_start_ > options_.max_buffer_seconds) {
        commit(std::move(pending_), out);
        pending_.clear();
        const double committed_end = committed_.empty() ? buffer_start_ : committed_.back().end;
        buffer_start_ = std::max({buffer_start_, committed_end, audio_end - options_.max_buffer_seconds});
    }
    return text(std::move(out.newly_committed));
}

LiveText StreamingPolicy::finish(const Hypothesis& hypothesis) {
    LiveText out;
    commit(fresh_words(hypothesis), out);
    pending_.clear();
    return text(std::move(out.newly_committed));
}

void StreamingPolicy::timed(double update_seconds) {
    behind_ = update_seconds > options_.step_seconds;
    if (update_seconds > step_) {
        step_ = std::min(options_.max_step_seconds, update_seconds * 1.5);
    } else if (update_seconds * 2 < step_) {
        step_ = std::max(options_.step_seconds, update_seconds * 1.5);
    }
}

}  // namespace lumaro::whisper
