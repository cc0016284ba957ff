// The lines exchanged with the transcription daemon: one compact JSON request
// line out, reply lines in, the first "RESULT:" or "ERROR:" line ending the reply.
// Before it may come "PROGRESS:" and "SEGMENT:" lines (engine/README.md); any
// other line is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "lumaro/base/result.h"

namespace lumaro {

// {"audio_path":...,"language":...,"model_name":...,"task":...}, no white
// space, without the closing line feed. Fails only on text that is not UTF-8.
base::Result<std::string> encode_daemon_request(const TranscribeFileRequest& request);

enum class ReplyKind { result, error, progress, segment, other };

struct ReplyLine {
    ReplyKind kind = ReplyKind::other;
    std::string payload;  // after the prefix, untrimmed; empty for `other`
};

// Classifies one line as read (no line feed): made valid UTF-8, trimmed of
// Unicode white space, then matched against the two prefixes, case-sensitive.
ReplyLine classify_reply_line(std::string_view raw_line);

// A PROGRESS: payload. `phase` is "loading", "downloading" or "transcribing".
struct DaemonProgress {
    std::string phase;
    double done = 0;
    double total = 0;
};

// A SEGMENT: payload: seconds of audio and the text.
struct DaemonSegment {
    double start = 0;
    double end = 0;
    std::string text;
};

// nullopt for a payload that is not such an object (it is then skipped).
std::optional<DaemonProgress> parse_progress(std::string_view payload);
std::optional<DaemonSegment> parse_segment(std::string_view payload);

}  // namespace lumaro
