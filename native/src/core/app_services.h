// What the commands work with: the states made once at start-up and the
// script paths. Each handler, `handle(AppServices&, Request)`, takes what it
// needs; nothing in here comes from the page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bridge.h"
#include "capture/recording_state.h"
#include "command_queue.h"
#include "events.h"
#include "files/file_dialogs.h"
#include "files/opened_files.h"
#include "files/remembered_folders.h"
#include "script_paths.h"
#include "speech/speech_state.h"
#include "transcriber.h"

namespace lumaro {

class ApiServer;
class MediaLibrary;
class ModelManager;
class Dictation;
class DictationSettingsStore;
class DictationShortcut;

struct AppServices {
    RecordingState& recording;
    Transcriber& transcriber;
    const ScriptPaths& paths;
    EventSink& events;  // to the page
    // The transcription lane, whose waiting calls a cancel fails; none in tests
    // that run handlers directly.
    CommandQueue* transcription_queue = nullptr;
    // The desktop's file dialogs and the folders they last chose; absent
    // where nothing may open a dialog (then the file commands fail).
    FileDialogs* dialogs = nullptr;
    RememberedFolders* folders = nullptr;
    OpenedFiles* opened = nullptr;   // absent where nothing is opened from outside
    ModelManager* models = nullptr;  // the app's; tests without one get a failure
    SpeechState* speech = nullptr;   // absent, Stop Speaking cannot end a long text between its pieces
    // The server other programs use (the page's "Serve other apps" switch); absent, the switch fails.
    ApiServer* api_server = nullptr;
    // Dictation into other windows; absent, its commands fail.
    DictationSettingsStore* dictation_settings = nullptr;
    Dictation* dictation = nullptr;
    DictationShortcut* dictation_shortcut = nullptr;
    // Dictation's own engine process, told the vocabulary and replacements as the window's is.
    Transcriber* dictation_transcriber = nullptr;
    // Where the vocabulary and replacements are kept across runs; empty: for the process only.
    std::filesystem::path spelling_file;
    // The files the player may serve; absent, its commands fail.
    MediaLibrary* media = nullptr;
    // Where the media element reaches them ("http://127.0.0.1:<port>"); empty, by the app's scheme.
    std::string media_origin;
};

// The dispatcher over the app's own handlers.
CommandOutcome run_command(AppServices& services, std::string_view name, ArgMap args);

}  // namespace lumaro
