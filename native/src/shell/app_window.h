// The main window: a GTK window whose whole content is the web view showing
// the embedded page, with the page's scheme, storage and command channel.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_config.h"
#include "bridge_channel.h"
#include "lumaro/base/result.h"
#include "glib_ptr.h"

namespace lumaro {

class MediaLibrary;

struct WindowOptions {
    bool automation = false;              // allow WebDriver to drive the main view
    bool minimized = false;               // shown minimised, never taking the focus
    const MediaLibrary* media = nullptr;  // what the player may play; none, nothing is served
};

class AppWindow {
public:
    // Creates the data folder, the web context and view, and shows the window
    // with the entry page. Fails when the data folder cannot be created.
    static base::Result<std::unique_ptr<AppWindow>> create(const AppContext& context, const WindowOptions& options,
                                                           BridgeChannel& channel);
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    GtkWidget* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

private:
    AppWindow() = default;

    static gboolean decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     AppWindow* self);
    static GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, AppWindow* self);
    static void automation_started_cb(WebKitWebContext* context, WebKitAutomationSession* session, AppWindow* self);
    static WebKitWebView* automation_create_web_view_cb(WebKitAutomationSession* session, AppWindow* self);
    static void view_close_cb(WebKitWebView* view, AppWindow* self);

    const AppContext* context_ = nullptr;
    GObjectPtr<WebKitWebContext> web_context_;
    GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list
    WebKitWebView* view_ = nullptr;  // owned by window_
};

// Hands an http(s) address to the desktop's default browser.
void open_in_system_browser(const char* uri);

}  // namespace lumaro
