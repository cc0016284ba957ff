// Running the speech programs: one speech job, start to end, on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "speech/speech_values.h"

namespace lumaro {

// Runs `command` with the app's standard streams and waits for it. True when it
// could be launched and exited with status 0; anything else counts as failure.
bool run_to_success(const SpeechCommand& command);

// How a speech job ended: spoken (or stopped by the user), or why not.
struct SpeechResult {
    bool ok = false;
    std::string message;
    bool operator==(const SpeechResult&) const = default;
};

// The three-step fallback: the first attempt that succeeds ends the job; the
// last one (espeak) is waited for and decides the result. spd-say is tried only
// when its server lists an output module that makes sound. A text too long for
// one argument goes to spd-say piece by piece, in order, and to espeak through
// a file; `stopped` is asked before each piece.
SpeechResult run_speech_job(
    const SpeechJob& job, const std::function<bool()>& stopped = [] { return false; });

}  // namespace lumaro
