// The window's close button while a recording runs: closing would throw the
// take away, so the user is asked first, as a desktop app asks before losing
// work: stop and transcribe, discard and close, or keep recording.
#pragma once

#include <gtk/gtk.h>

#include "capture/recording_state.h"
#include "events.h"

namespace lumaro {

// The dialog's title, by which tests find it.
inline constexpr const char* kCloseQuestionTitle = "Recording in progress";

// Watches `window`'s close requests for as long as it lives. "Stop and
// Transcribe" sends the page StopRecordingEvent and keeps the window open, so
// the text can be read; "Discard and Close" closes it.
void ask_before_closing_a_recording(GtkWindow* window, const RecordingState& recording, EventSink& page);

}  // namespace lumaro
