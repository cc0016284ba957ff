// What recording needs of transcription: a file on disk turned into the
// transcription daemon's reply. Kept apart so capture knows nothing of the daemon.
#pragma once

#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // The path is not checked here; the daemon reports a missing file.
    virtual CommandOutcome transcribe_file(TranscribeFileRequest request) = 0;
};

}  // namespace lumaro
