#pragma once
// Passages a decoder invents rather than hears: loops (the same text again and again, a phrase
// repeating inside a segment, empty segments piling up at one moment), text over audio without
// speech, and text far less likely than the rest of the recording. One pure function over the
// decoded segments, so that the thresholds are tested on tables rather than on a model.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumaro/whisper.h"

namespace lumaro::whisper {

struct SuspectOptions {
    // Tokens at or above this are special (end of text, timestamps) and not text.
    int32_t first_special_token = 0;
    // Where speech was heard; unset: the no_speech reason is not given.
    const std::vector<SpeechSpan>* speech = nullptr;
    // False: the reasons that compare a segment with the whole recording are not given (a window
    // judged while the recording is still being decoded).
    bool whole_recording = true;
};

// One entry a segment: why it looks invented, or nullopt. Only the copies of a repeated text are
// marked, never its first occurrence; dropped segments should be left out of `segments`.
std::vector<std::optional<SuspectReason>> find_suspects(std::span<const Segment> segments,
                                                        const SuspectOptions& options);

// The loop inside a segment's text tokens: [begin, end) of the copies after the first of a
// phrase that repeats, or nullopt when there is none long enough to be a loop.
struct TokenLoop {
    size_t begin = 0, end = 0;
};
std::optional<TokenLoop> find_token_loop(std::span<const int32_t> text_tokens);

// {"reason":"loop","action":"dropped"}: a segment's "suspect" member in every JSON the engine writes.
nlohmann::ordered_json suspect_json(const Suspect& suspect);

// A segment's text tokens (those below first_special_token), in order.
std::vector<int32_t> text_tokens(const Segment& segment, int32_t first_special_token);

}  // namespace lumaro::whisper
