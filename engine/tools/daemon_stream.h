#pragma once
// The daemon's live request: a recording that is still being written, transcribed as it grows
// (lumaro/daemon_protocol.h has its lines). After every update the daemon prints a LIVE: line;
// the next input line ({"stop":true}) or the end of input ends the stream, and the reply is the
// ordinary RESULT: line with the final text.
#include <iosfwd>

#include "line_queue.h"
#include "lumaro/daemon_protocol.h"
#include "lumaro/whisper.h"

namespace lumaro::whisper::tool {

// Follows the WAV file of a stream request, printing LIVE: lines to `out`, until a line arrives in
// `lines` or the input ends; then takes what the file holds by then and gives the final transcript.
// voice_detector (may be null: the energy gate) decides which new audio is worth a hypothesis.
Result<Transcript> run_stream(Whisper& whisper, const daemon::Request& request, const VoiceDetector* voice_detector,
                              LineQueue& lines, std::ostream& out);

}  // namespace lumaro::whisper::tool
