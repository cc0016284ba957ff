// What the commands work with: the states made once at start-up and the
// script paths. Each handler, `handle(AppServices&, Request)`, takes what it
// needs; nothing in here comes from the page.
#pragma once

#include <string_view>

#include "bridge.h"
#include "capture/recording_state.h"
#include "events.h"
#include "script_paths.h"
#include "transcriber.h"

namespace lumaro {

class ModelManager;

struct AppServices {
    RecordingState& recording;
    Transcriber& transcriber;
    const ScriptPaths& paths;
    EventSink& events;               // to the page
    ModelManager* models = nullptr;  // the app's; tests without one get a failure
};

// The dispatcher over the app's own handlers.
CommandOutcome run_command(AppServices& services, std::string_view name, ArgMap args);

}  // namespace lumaro
