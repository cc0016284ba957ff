#pragma once
// The daemon's live request: a recording that is still being written, transcribed as it grows.
//
//   {"stream_path":"/tmp/rec.wav","language":"auto","model_name":"tiny","task":"transcribe"}
//
// After every update the daemon prints LIVE:{"committed":...,"tail":...,"behind":...,"seconds":...};
// the next input line ({"stop":true}) or the end of input ends the stream, and the reply is the
// ordinary RESULT: line with the final text.
#include <iosfwd>
#include <optional>
#include <string>

#include "line_queue.h"
#include "lumaro/whisper.h"

namespace lumaro::whisper::tool {

struct StreamRequest {
    std::string stream_path, language, model_name, task;
    double step_seconds = 1.0;
};

// nullopt with `problem` empty when the line is not a stream request (it has no "stream_path"
// member); nullopt with `problem` set when it is one that cannot be used.
std::optional<StreamRequest> parse_stream_request(const std::string& line, std::string& problem);

// {"stop":true}: the line that ends a stream. Outside a stream the daemon ignores it.
bool is_stop_line(const std::string& line);

// Follows the WAV file, printing LIVE: lines to `out`, until a line arrives in `lines` or the input
// ends; then takes what the file holds by then and gives the final transcript.
Result<Transcript> run_stream(Whisper& whisper, const StreamRequest& request, LineQueue& lines, std::ostream& out);

}  // namespace lumaro::whisper::tool
