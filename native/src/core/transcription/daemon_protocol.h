// The lines exchanged with the transcription daemon: one compact JSON request
// line out, reply lines in, the first "RESULT:" or "ERROR:" line ending the reply.
#pragma once

#include <string>
#include <string_view>

#include "commands.h"
#include "lumaro/base/result.h"

namespace lumaro {

// {"audio_path":...,"language":...,"model_name":...,"task":...}, no white
// space, without the closing line feed. Fails only on text that is not UTF-8.
base::Result<std::string> encode_daemon_request(const TranscribeFileRequest& request);

enum class ReplyKind { result, error, other };

struct ReplyLine {
    ReplyKind kind = ReplyKind::other;
    std::string payload;  // after the prefix, untrimmed; empty for `other`
};

// Classifies one line as read (no line feed): made valid UTF-8, trimmed of
// Unicode white space, then matched against the two prefixes, case-sensitive.
ReplyLine classify_reply_line(std::string_view raw_line);

}  // namespace lumaro
