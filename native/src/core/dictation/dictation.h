// Dictation: speech typed into whichever window has the focus.
//
// A dictation records with the app's settings and has the recording
// transcribed live (the capture and transcription subsystems' own path); the
// words are typed as the decoder commits them, and what the final text adds
// at the stop. A cancel types nothing more. Every finished dictation goes to
// the page too (DictationEvent), so its text is in the log even when the
// typing failed.
//
//   Dictation dictation(app, typist);
//   dictation.start(settings);              // idle -> listening
//   Result<DictationResult> done = dictation.stop();   // -> finishing -> idle
//
// start() and stop() block (for the recorder's first block, for the final
// text): call them off the window's thread, one at a time. state() and
// cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_services.h"
#include "dictation/dictation_progress.h"
#include "dictation/typist.h"
#include "lumaro/base/result.h"

namespace lumaro {

// The page's choices a dictation uses; the page sends them as they change
// (set_dictation_settings).
struct DictationSettings {
    std::string model_name = "base";
    std::string language = "auto";
    std::string task = "transcribe";
    std::string device_index = "default";
    bool press_enter = false;  // "Press Enter after dictation"
    // "Type when dictation stops": everything at the stop instead of word by
    // word; always so for hold to talk, whose held keys must not meet the
    // typed ones.
    bool type_at_stop = false;
    bool loop_guard = true;                // suspect passages repaired, as for files
    std::string shortcut;                  // "Ctrl+Alt+D"; empty for none
    std::string shortcut_mode = "toggle";  // or "hold"
};

enum class DictationState { idle, listening, finishing };
std::string_view state_name(DictationState state);
// The line `--dictate status` prints: {"state":"listening","backend":"x11-xtest"}
std::string status_line(DictationState state, std::string_view backend);

struct DictationResult {
    std::string text;                          // as typed, without a space put before it
    std::optional<std::string> typing_failed;  // why some or all of it was not typed
};

class Dictation {
public:
    Dictation(AppServices& app, Typist& typist) : app_(app), typist_(typist) {}
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;
    ~Dictation();

    base::Result<void> start(const DictationSettings& settings);
    base::Result<DictationResult> stop();
    // Ends a dictation without typing anything more; false when none ran.
    bool cancel();

    DictationState state() const { return state_.load(); }
    std::string_view backend() const { return typist_.name(); }
    std::string status_json() const { return status_line(state(), backend()); }

private:
    void type_committed(const std::string& committed);

    AppServices& app_;
    Typist& typist_;
    std::atomic<DictationState> state_{DictationState::idle};
    DictationSettings settings_;  // of the running dictation
    // Guards the typing, which the live transcription's thread does too.
    std::mutex typing_mutex_;
    DictationProgress progress_;
    std::optional<std::string> typing_failed_;
    bool cancelled_ = false;
    // The last finished dictation's target, when it typed anything there.
    uint64_t last_target_ = 0;
};

}  // namespace lumaro
