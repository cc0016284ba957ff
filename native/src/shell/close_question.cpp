#include "close_question.h"

#include "commands.h"

namespace lumaro {

namespace {

constexpr gint kDiscard = 1;

struct CloseGuard {
    const RecordingState* recording;
    EventSink* page;
    GtkWidget* question = nullptr;  // the open dialog, if any
};

void answered_cb(GtkDialog* dialog, gint response, CloseGuard* guard) {
    GtkWindow* window = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    guard->question = nullptr;
    if (response == kDiscard) {
        gtk_widget_destroy(GTK_WIDGET(window));
    } else if (response == GTK_RESPONSE_ACCEPT) {
        // The page stops the recording as its Stop button does, so the take is transcribed.
        emit(*guard->page, StopRecordingEvent{});
    }
    // Anything else (Keep Recording, Escape, the dialog's own close) changes nothing.
}

gboolean delete_event_cb(GtkWidget* window, GdkEvent*, CloseGuard* guard) {
    if (!guard->recording->recording()) return FALSE;
    if (guard->question != nullptr) {
        gtk_window_present(GTK_WINDOW(guard->question));
        return TRUE;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Stop the recording before closing?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "A recording is running. Closing now would discard it without transcribing what was said.");
    gtk_window_set_title(GTK_WINDOW(dialog), kCloseQuestionTitle);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep Recording", GTK_RESPONSE_CANCEL, "_Discard and Close", kDiscard,
                           "_Stop and Transcribe", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(answered_cb), guard);
    guard->question = dialog;
    gtk_widget_show_all(dialog);
    return TRUE;
}

}  // namespace

void ask_before_closing_a_recording(GtkWindow* window, const RecordingState& recording, EventSink& page) {
    auto* guard = new CloseGuard{&recording, &page};
    g_object_set_data_full(G_OBJECT(window), "lumaro-close-guard", guard,
                           [](gpointer data) { delete static_cast<CloseGuard*>(data); });
    g_signal_connect(window, "delete-event", G_CALLBACK(delete_event_cb), guard);
}

}  // namespace lumaro
