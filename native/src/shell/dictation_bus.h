// Dictation on the session bus: the running app offers the interface
// diz.uroviridara.zez.Dictation at its application object path, which
// `lumaro-voice --dictate ...` (dictation_client.h) calls.
//
//   Start()  -> ()                                  fails with the reason it could not start
//   Stop()   -> (s text, s typing_error)            once the final text has been typed
//   Toggle() -> (b stopped, s text, s typing_error) Start when idle, else Stop
//   Cancel() -> (b cancelled)                       false when no dictation ran
//   Status() -> (s json)                            {"state":...,"backend":...}
//
// Start, Stop, Toggle and Cancel run one at a time, in arrival order, on a
// thread of their own (they wait for the recorder and the final text); each
// answers from there.
#pragma once

#include <gio/gio.h>

#include "command_queue.h"
#include "dictation/dictation.h"
#include "dictation/dictation_settings.h"
#include "dictation/shortcut.h"

namespace lumaro {

inline constexpr const char* kDictationInterface = "diz.uroviridara.zez.Dictation";
inline constexpr const char* kDictationError = "diz.uroviridara.zez.Dictation.Error";

class DictationBus {
public:
    DictationBus(Dictation& dictation, DictationSettingsStore& settings) : dictation_(dictation), settings_(settings) {}
    DictationBus(const DictationBus&) = delete;
    DictationBus& operator=(const DictationBus&) = delete;

    // Offers the interface on `connection` at `object_path`; false, saying
    // why on standard error, when it cannot.
    bool offer(GDBusConnection* connection, const char* object_path);

    // What the shortcut asks for, run in turn with the bus's calls. A
    // dictation that cannot start says why on standard error.
    void perform(ShortcutAction action);

private:
    static void method_call_cb(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
                               const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer bus);
    void answer(const std::string& method, GDBusMethodInvocation* invocation);

    Dictation& dictation_;
    DictationSettingsStore& settings_;
    CommandQueue jobs_;
};

}  // namespace lumaro
