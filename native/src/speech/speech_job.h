// Running the speech programs: one speech job, start to end, on the calling thread.
#pragma once

#include "speech/speech_values.h"

namespace lumaro {

// Runs `command` with the app's standard streams and waits for it. True when it
// could be launched and exited with status 0; anything else counts as failure.
bool run_to_success(const SpeechCommand& command);

// The three-step fallback: the first attempt that succeeds ends the job; the
// last one (espeak) is waited for and its outcome ignored.
void run_speech_job(const SpeechJob& job);

}  // namespace lumaro
