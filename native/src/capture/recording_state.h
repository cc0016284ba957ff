// The native recording session: the running recorder and the latest WAV path.
#pragma once

#include "script_paths.h"

namespace lumaro {

class RecordingState {
public:
    explicit RecordingState(ScriptPaths paths) : paths_(std::move(paths)) {}
    RecordingState(const RecordingState&) = delete;
    RecordingState& operator=(const RecordingState&) = delete;

    const ScriptPaths& paths() const { return paths_; }

private:
    ScriptPaths paths_;
};

}  // namespace lumaro
