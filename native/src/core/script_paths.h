// Where the Whisper environment's interpreter and the two scripts live. Fixed
// at build time for the app; tests point them at fixtures.
#pragma once

#include <string>

namespace lumaro {

struct ScriptPaths {
    std::string python_env;       // .../speech-to-text/whisper-env/bin/python
    std::string daemon_script;    // .../speech-to-text/transcribe_daemon.py
    std::string recorder_script;  // .../speech-to-text/recorder.py
};

}  // namespace lumaro
