// What recording needs of transcription: a file on disk turned into the
// transcription daemon's reply. Kept apart so capture knows nothing of the daemon.
#pragma once

#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // The path is not checked here; the daemon reports a missing file. The
    // file is the app's own, so progress events give no file name.
    virtual CommandOutcome transcribe_file(TranscribeFileRequest request) = 0;
    // A file the user chose: progress events name it by its path.
    virtual CommandOutcome transcribe_user_file(TranscribeFileRequest request) {
        return transcribe_file(std::move(request));
    }
    // Cancels the transcription in progress, if any, without waiting for it;
    // that call then fails with "Transcription cancelled".
    virtual void cancel() {}
};

}  // namespace lumaro
