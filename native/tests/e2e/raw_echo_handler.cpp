// Test builds only: a message handler that answers at once on the main loop,
// so benchmarks can set the bridge's cost against WebKit's own round trip.
#include <webkit2/webkit2.h>

namespace lumaro {

namespace {

gboolean raw_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    // Read the value as a command would, so both sides pay for the copy.
    if (jsc_value_is_string(message)) g_free(jsc_value_to_string(message));
    JSCValue* result = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

}  // namespace

void install_raw_echo_handler(WebKitWebView* view) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(manager, "script-message-with-reply-received::raw", G_CALLBACK(raw_message_cb), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "raw", nullptr);
}

}  // namespace lumaro
