#include "suspects.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace lumaro::whisper {

namespace {

// A phrase said up to three times ("no, no, no", "let it be, let it be, let it be") is speech; a
// decoder stuck in a loop repeats far more, so a loop needs many copies or many tokens in them.
constexpr size_t kLoopCopies = 4;
constexpr size_t kLoopTokens = 16;
constexpr size_t kLoopCopiesAlone = 10;
constexpr size_t kLongestPhrase = 32;
// The same text this many times in a row is a loop across segments; twice is an echo or a reply.
constexpr size_t kRepeatedSegments = 3;
// Segments shorter than this, this many within kStackSeconds, have nothing to say at that moment.
constexpr double kStackedLength = 0.1;
constexpr size_t kStackedCount = 3;
constexpr double kStackSeconds = 1.0;
// Timestamps land a little off the speech they time, and a detector's spans start a little late.
constexpr double kSpeechSlack = 0.3;
constexpr double kMinSpeechHeard = 0.2;
// In nats a token, below both the recording's median window and the reference's fallback line.
constexpr double kLogprobMargin = 1.0;
constexpr double kLogprobFloor = -1.0;
constexpr size_t kLogprobWindows = 3;

// The text as compared: ASCII letters folded, spaces and ASCII punctuation left out.
std::string comparable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80 && (std::isspace(c) || std::ispunct(c))) continue;
        out.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
    }
    return out;
}

double speech_heard(const std::vector<SpeechSpan>& speech, double start, double end) {
    double heard = 0.0;
    for (const SpeechSpan& s : speech) heard += std::max(0.0, std::min(end, s.end) - std::max(start, s.start));
    return heard;
}

}  // namespace

std::string_view suspect_reason_name(SuspectReason reason) {
    switch (reason) {
        case SuspectReason::repeated_text: return "repeated_text";
        case SuspectReason::loop: return "loop";
        case SuspectReason::stacked: return "stacked";
        case SuspectReason::no_speech: return "no_speech";
        case SuspectReason::low_confidence: return "low_confidence";
    }
    return "loop";
}

std::string_view suspect_action_name(SuspectAction action) {
    switch (action) {
        case SuspectAction::redecoded: return "redecoded";
        case SuspectAction::dropped: return "dropped";
        case SuspectAction::kept: return "kept";
    }
    return "kept";
}

nlohmann::ordered_json suspect_json(const Suspect& suspect) {
    return {{"reason", suspect_reason_name(suspect.reason)}, {"action", suspect_action_name(suspect.action)}};
}

std::vector<int32_t> text_tokens(const Segment& segment, int32_t first_special_token) {
    std::vector<int32_t> out;
    for (int32_t t : segment.tokens)
        if (t < first_special_token) out.push_back(t);
    return out;
}

std::optional<TokenLoop> find_token_loop(std::span<const int32_t> tokens) {
    std::optional<TokenLoop> best;
    const size_t size = tokens.size();
    std::vector<size_t> same(size + 1, 0);
    for (size_t n = 1; n <= std::min(kLongestPhrase, size / 2); ++n) {
        // same[j]: how many tokens from j on equal the ones n further.
        same.assign(size + 1, 0);
        for (size_t j = size - n; j-- > 0;) same[j] = tokens[j] == tokens[j + n] ? same[j + 1] + 1 : 0;
        for (size_t i = 0; i + n <= size; ++i) {
            const size_t copies = 1 + same[i] / n;
            const bool loop = copies >= kLoopCopiesAlone || (copies >= kLoopCopies && copies * n >= kLoopTokens);
            if (loop && (!best || (copies - 1) * n > best->end - best->begin)) best = TokenLoop{i + n, i + copies * n};
            if (copies > 1) i += same[i] - same[i] % n;  // the rest of this run starts no longer loop
        }
    }
    return best;
}

std::vector<std::optional<SuspectReason>> find_suspects(std::span<const Segment> segments,
                                                        const SuspectOptions& options) {
    std::vector<std::optional<SuspectReason>> reasons(segments.size());
    const auto mark = [&](size_t i, SuspectReason r) {
        if (!reasons[i]) reasons[i] = r;
    };
    std::vector<std::string> texts;
    texts.reserve(segments.size());
    for (const Segment& s : segments) texts.push_back(comparable(s.text));

    for (size_t i = 0; i < segments.size(); ++i)
        if (find_token_loop(text_tokens(segments[i], options.first_special_token))) mark(i, SuspectReason::loop);

    // A group of repeats marks its copies, never the first.
    const auto mark_copies = [&](std::vector<size_t>& group, size_t at_least, SuspectReason r) {
        if (group.size() >= at_least)
            for (size_t k = 1; k < group.size(); ++k) mark(group[k], r);
        group.clear();
    };

    // Runs of equal text; segments without text neither extend nor break a run.
    std::vector<size_t> run;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (texts[i].empty()) continue;
        if (!run.empty() && texts[run.front()] != texts[i])
            mark_copies(run, kRepeatedSegments, SuspectReason::repeated_text);
        run.push_back(i);
    }
    mark_copies(run, kRepeatedSegments, SuspectReason::repeated_text);

    std::vector<size_t> stack;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].end - segments[i].start > kStackedLength) continue;
        if (!stack.empty() && segments[i].start - segments[stack.front()].start > kStackSeconds)
            mark_copies(stack, kStackedCount, SuspectReason::stacked);
        stack.push_back(i);
    }
    mark_copies(stack, kStackedCount, SuspectReason::stacked);

    if (options.speech != nullptr)
        for (size_t i = 0; i < segments.size(); ++i)
            if (!texts[i].empty() && speech_heard(*options.speech, segments[i].start - kSpeechSlack,
                                                  segments[i].end + kSpeechSlack) < kMinSpeechHeard)
                mark(i, SuspectReason::no_speech);

    if (options.whole_recording) {
        // A window's segments share its log-probability: compare windows, not segments.
        std::map<int32_t, double> windows;
        for (size_t i = 0; i < segments.size(); ++i)
            if (!texts[i].empty()) windows.emplace(segments[i].seek, segments[i].avg_logprob);
        if (windows.size() >= kLogprobWindows) {
            std::vector<double> values;
            for (const auto& [seek, logprob] : windows) values.push_back(logprob);
            std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                             values.end());
            const double median = values[values.size() / 2];
            for (size_t i = 0; i < segments.size(); ++i) {
                const double lp = segments[i].avg_logprob;
                if (!texts[i].empty() && lp < median - kLogprobMargin && lp < kLogprobFloor)
                    mark(i, SuspectReason::low_confidence);
            }
        }
    }
    return reasons;
}

}  // namespace lumaro::whisper
