// The transcription daemon, started on first use and kept for later requests.
#pragma once

#include "script_paths.h"

namespace lumaro {

class DaemonState {
public:
    explicit DaemonState(ScriptPaths paths) : paths_(std::move(paths)) {}
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    const ScriptPaths& paths() const { return paths_; }

private:
    ScriptPaths paths_;
};

}  // namespace lumaro
