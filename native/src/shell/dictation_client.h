// `lumaro-voice --dictate ACTION`: the action sent to the running app over the
// session bus (dictation_bus.h). When no app runs, start and toggle start one,
// its window minimised, and wait until it answers on the bus.
#pragma once

#include <string>

#include "command_line.h"

namespace lumaro {

struct DictateClientOptions {
    std::string application_id;  // the app's bus name
    std::string program;         // this program, to start the app with
};

// Prints what the action gives (stop: the text as typed; status: one JSON
// line) and gives the exit status: 0, or 1 with the reason on standard error.
int run_dictate_command(DictateAction action, const DictateClientOptions& options);

}  // namespace lumaro
