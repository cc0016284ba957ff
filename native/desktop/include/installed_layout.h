// Where an installed app finds its scripts: below its own prefix, <prefix>/bin/lumaro-voice
// using <prefix>/lib/lumaro-rorev/speech-to-text/. The prefix is read from the program's own
// path, so the same program serves /usr, /usr/local and an unpacked package alike.
#pragma once

#include <string>

namespace lumaro {

struct InstalledPaths {
    std::string base;             // <prefix>/lib/lumaro-rorev
    std::string python_env;       // <base>/speech-to-text/whisper-env/bin/python
    std::string daemon_script;    // <base>/speech-to-text/transcribe_daemon.py
    std::string recorder_script;  // <base>/speech-to-text/recorder.py
};

// `program` is the installed program's absolute path, <prefix>/bin/<name>; `base_below_prefix`
// the base folder relative to the prefix ("lib/lumaro-rorev").
InstalledPaths installed_paths(const std::string& program, const std::string& base_below_prefix);

}  // namespace lumaro
