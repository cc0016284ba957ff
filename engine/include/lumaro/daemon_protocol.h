#pragma once
// The lines `lumaro-whisper daemon` and its client exchange (README "lumaro-whisper daemon" and
// "Live requests"), declared once for both sides: each kind of line is a struct with its encoder
// and its parser.
//
//   client  {"audio_path":"/tmp/a.wav","language":"auto","model_name":"tiny","task":"transcribe"}
//   daemon  PROGRESS:{"phase":"loading","done":0.0,"total":0.0}
//   daemon  SEGMENT:{"start":0.0,"end":4.2,"text":" Hello."}
//   daemon  RESULT:{"text":"Hello.","language":"en","segments":[...]}
//
// A request may add "initial_prompt", "carry_initial_prompt" and "replacements"; a result then
// names the words of a too long prompt that were left out ("prompt_dropped").
//
// A client encodes a Request, then classifies each line it reads until the first `result` or
// `error` one:
//
//   std::string line = encode_request(request).value();
//   Line seen = classify_line(raw);
//   if (seen.kind == LineKind::segment) std::optional<SegmentLine> s = parse_segment(seen.payload);
//   if (seen.kind == LineKind::result) std::optional<whisper::Error> failed = reply_error(seen.payload);
//
// A failed request is answered RESULT:{"error":"…","code":"…"}: the message is for people, the
// code (whisper::ErrorCode's name) for programs, so a cancel is told by "code":"cancelled" and
// never by its text. A client that reads only "error" keeps working.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/result.h"
#include "lumaro/replacements.h"
#include "lumaro/whisper.h"

namespace lumaro::daemon {

// One request line. A file is transcribed whole ("audio_path"); a stream is a recording still
// being written, followed until the stop line ("stream_path").
struct Request {
    enum class Source { file, stream };
    Source source = Source::file;
    std::string path;
    std::string language;                // a code, or "auto" to detect it
    std::string model_name;              // a name in the model table, or a checkpoint of the user's own
    std::string task;                    // "transcribe" or "translate"
    bool word_timestamps = false;        // files only; sent only when true
    bool loop_guard = true;              // repair suspect passages (streams: in each update); sent only when false
    std::optional<double> step_seconds;  // streams only: audio between updates, (0, 30]; unset: 1
    // Whether stretches without speech are skipped (files) or left unheard (streams) by the voice
    // detector; sent only when set. Unset: off for files, on for streams.
    std::optional<bool> vad;
    // Both kinds, each sent only when set: the vocabulary as TranscribeParams has it, and the
    // replacements applied to the reply, its segments and a stream's live text.
    std::optional<std::string> initial_prompt;
    bool carry_initial_prompt = false;
    std::vector<whisper::Replacement> replacements;  // "replacements":[{"from":"…","to":"…"},…]
    // "compute_type": what the model's products run in; sent only when not float32. A model in memory
    // with another is loaded again.
    whisper::ComputeType compute_type = whisper::ComputeType::float32;
};

inline constexpr double kDefaultStepSeconds = 1.0;
inline constexpr double kMaxStepSeconds = 30.0;

// Compact JSON with its members in key order (audio_path or stream_path, language, model_name,
// task, then the optional ones that are set), without the line feed. Fails ("Failed to serialize request: …") only on
// text that is not UTF-8.
base::Result<std::string> encode_request(const Request& request);

// {"stop":true}: ends a stream. Outside a stream the daemon ignores it and answers nothing.
inline constexpr std::string_view kStopLine = R"({"stop":true})";
bool is_stop_line(std::string_view line);

// A line the daemon reads: a request, or the error text it answers with "ERROR:".
base::Result<Request> parse_request(std::string_view line);

// The kinds of line the daemon writes; `other` lines (progress for people, blank ones) are skipped.
enum class LineKind { result, error, progress, segment, live, other };

struct Line {
    LineKind kind = LineKind::other;
    std::string payload;  // after the prefix, untrimmed; empty for `other`
};

// One line as read, without its line feed: made valid UTF-8, trimmed of Unicode white space, then
// matched against the prefixes, case-sensitive.
Line classify_line(std::string_view raw_line);

// PROGRESS: `phase` is "loading", "downloading" (done and total in percent) or "transcribing"
// (seconds of audio).
struct Progress {
    std::string phase;
    double done = 0;
    double total = 0;
};

// SEGMENT: a segment as soon as its window is settled, in seconds of audio.
struct SegmentLine {
    double start = 0;
    double end = 0;
    std::string text;
};

// LIVE: after each update of a stream. `committed` only grows; `tail` may still change.
struct LiveLine {
    std::string committed;
    std::string tail;
    bool behind = false;  // the update took longer than the step
    double seconds = 0;   // audio heard so far
};

// Whole lines, prefix included, without the line feed.
std::string progress_line(const Progress& progress);
std::string segment_line(const SegmentLine& segment);
std::string live_line(const LiveLine& live);
std::string result_line(const whisper::Transcript& transcript, bool words);
std::string error_result_line(const whisper::Error& error);
// ERROR: the answer to a line that is no request.
std::string error_line(std::string_view problem);

// Payloads (what follows the prefix); nullopt for one that is not such an object.
std::optional<Progress> parse_progress(std::string_view payload);
std::optional<SegmentLine> parse_segment(std::string_view payload);
std::optional<LiveLine> parse_live(std::string_view payload);

// The failure a RESULT: payload reports: an object with a non-empty "error", its code read from
// "code" (ErrorCode::internal when absent or unknown, as from a daemon that sends none). nullopt
// for a transcript or a payload that is no object.
std::optional<whisper::Error> reply_error(std::string_view payload);

// Whether a RESULT: payload is a transcript: an object without "error".
bool is_transcript(std::string_view payload);

// The code's name on the wire: "cancelled", "not_downloaded", …
std::string_view error_code_name(whisper::ErrorCode code);

}  // namespace lumaro::daemon
