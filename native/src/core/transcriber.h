// What recording needs of transcription: a file on disk turned into the
// transcription daemon's reply. Kept apart so capture knows nothing of the daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commands.h"
#include "transcription/spelling.h"

namespace lumaro {

// A recording being transcribed while it is written. Its text arrives through
// the callback given at the start, on a thread of its own.
class LiveTranscription {
public:
    // Ends the transcription (finish() unless it was called) and waits for it.
    virtual ~LiveTranscription() = default;
    // Call once the recording file is complete: the final reply, as
    // transcribe_file() gives it for the same file.
    virtual CommandResult<TranscriptionReply> finish() = 0;
};

using LiveTextSink = std::function<void(const LiveTextEvent&)>;

// The page's choices for a transcription, taken from whichever request carries
// them, for the file at `path`: one place to add the next choice to.
template <class PageRequest>
TranscribeFileRequest transcription_of(std::string path, PageRequest&& request) {
    return {.file_path = std::move(path),
            .model_name = std::move(request.model_name),
            .language = std::move(request.language),
            .task = std::move(request.task),
            .word_timestamps = request.word_timestamps,
            .loop_guard = request.loop_guard,
            .faster_less_exact = request.faster_less_exact,
            .vad = request.vad};
}

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // The path is not checked here; the daemon reports a missing file. The
    // file is the app's own, so progress events give no file name.
    virtual CommandResult<TranscriptionReply> transcribe_file(TranscribeFileRequest request) = 0;
    // Follows the file named by request.file_path as it grows; nullptr when this
    // transcriber cannot (the recording is then transcribed at its end as usual).
    virtual std::unique_ptr<LiveTranscription> start_live(TranscribeFileRequest /*request*/, LiveTextSink /*on_text*/) {
        return nullptr;
    }
    // A file the user chose: progress events name it by its path.
    virtual CommandResult<TranscriptionReply> transcribe_user_file(TranscribeFileRequest request) {
        return transcribe_file(std::move(request));
    }
    // The vocabulary and replacements every later transcription uses.
    virtual void set_spelling(Spelling /*spelling*/) {}
    // Cancels the transcription in progress, if any, without waiting for it;
    // that call then fails with "Transcription cancelled".
    virtual void cancel() {}
};

}  // namespace lumaro
