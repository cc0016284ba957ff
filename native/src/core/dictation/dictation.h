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
#include "dictation/paste_typist.h"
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
    // "Paste the dictation": in through the clipboard and Ctrl+V, at the
    // stop; the user's clipboard is put back afterwards.
    bool paste = false;
    bool faster_less_exact = false;        // "Faster, slightly less exact"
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

// What a dictation shows outside the window: an indicator while it listens,
// a notification at its start, its end and its failure. Called from the
// dictation's threads (the level from the recorder's reader).
class DictationObserver {
public:
    virtual ~DictationObserver() = default;
    virtual void listening() = 0;
    virtual void level(double rms_db) = 0;
    // `backend` is the typist's name: the clipboard's says where the text went by itself.
    virtual void finished(const DictationResult& result, std::string_view backend) = 0;
    virtual void failed(const std::string& reason) = 0;
    virtual void cancelled() = 0;
};

// What a dictation may use besides the app's services; each optional.
struct DictationParts {
    // The dictation's own engine process, so that it never waits behind a
    // file the window is transcribing; absent, the app's.
    Transcriber* transcriber = nullptr;
    DictationObserver* observer = nullptr;
    Clipboard* clipboard = nullptr;  // for paste mode; absent, it types
};

class Dictation {
public:
    Dictation(AppServices& app, Typist& typist, DictationParts parts = {});
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;
    ~Dictation();

    base::Result<void> start(const DictationSettings& settings);
    base::Result<DictationResult> stop();
    // Ends a dictation without typing anything more; false when none ran.
    bool cancel();

    DictationState state() const { return state_.load(); }
    std::string_view backend() const { return keys_.name(); }
    std::string status_json() const { return status_line(state(), backend()); }

private:
    // The page's events, with the input level shown outside the window too.
    class LevelTee final : public EventSink {
    public:
        LevelTee(EventSink& page, DictationObserver* observer) : page_(page), observer_(observer) {}
        void send(std::string_view name, std::string detail_json) override;

    private:
        EventSink& page_;
        DictationObserver* observer_;
    };

    void type_committed(const std::string& committed);
    base::Result<void> start_listening(const DictationSettings& settings);
    base::Result<DictationResult> finish();

    LevelTee level_tee_;
    // The app's services as a dictation uses them: its own transcriber and the level tee.
    AppServices app_;
    DictationObserver* observer_;
    Typist& keys_;
    std::optional<PasteTypist> paste_;
    Typist* typist_;  // of the running dictation: the keys, or the paste over them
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
