// Carries the page's command calls from the web view to the dispatcher and
// the replies back. Commands run on their lane's thread; replies are
// handed back to the main loop, where the web view may be touched.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app_services.h"
#include "events.h"
#include "command_queue.h"
#include "glib_ptr.h"

namespace lumaro {

class BridgeChannel final : public EventSink {
public:
    // Made on the main thread, whose loop delivers replies and events.
    explicit BridgeChannel(std::span<CommandQueue, kLaneCount> lanes);
    BridgeChannel(const BridgeChannel&) = delete;
    BridgeChannel& operator=(const BridgeChannel&) = delete;

    // Registers the message handler and injects the page-side bridge object.
    // Must be called before `view` loads anything.
    void attach(WebKitUserContentManager* manager, WebKitWebView* view);

    // The commands' services; set once, before the page can call anything.
    void serve(AppServices& services) { services_ = &services; }

    // Dispatches the event on the page's window, from any thread; dropped
    // when the view shows no page of the app's own.
    void send(std::string_view name, std::string detail_json) override;

private:
    static gboolean script_message_cb(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, BridgeChannel* self);
    static void page_changed_cb(WebKitWebView* view, WebKitLoadEvent event, BridgeChannel* self);
    static void web_process_gone_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, BridgeChannel* self);
    static gboolean deliver_reply_cb(gpointer call);
    static gboolean deliver_event_cb(gpointer event);
    void on_main_loop(GSourceFunc callback, gpointer data);
    void handle(JSCValue* message, WebKitScriptMessageReply* reply);

    AppServices* services_ = nullptr;
    std::span<CommandQueue, kLaneCount> lanes_;
    WebKitWebView* view_ = nullptr;
    GMainContextPtr main_context_;
    GObjectPtr<JSCContext> reply_context_;
    // Counts the documents the view has shown; a reply goes only to the one that asked.
    uint64_t page_generation_ = 0;
};

// The name of the script message handler, and the page-side object built on it.
inline constexpr const char* kBridgeHandlerName = "lumaro";
extern const char* const kBridgeScript;

}  // namespace lumaro
