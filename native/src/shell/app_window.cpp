#include "app_window.h"

#include <cerrno>
#include <cstring>

#include "page_scheme.h"

namespace lumaro {

namespace {

bool is_web_address(const char* uri) {
    return uri != nullptr && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

GdkPixbuf* icon_pixbuf(std::span<const unsigned char, 4096> rgba) {
    GBytesPtr bytes(g_bytes_new_static(rgba.data(), rgba.size()));
    return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
}

}  // namespace

void open_in_system_browser(const char* uri) {
    GErrorOut error;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) {
        g_printerr("Could not open %s in the browser: %s\n", uri, error.message());
    }
}

base::Result<std::unique_ptr<AppWindow>> AppWindow::create(const AppContext& context, const WindowOptions& options,
                                                           BridgeChannel& channel) {
    std::unique_ptr<AppWindow> self(new AppWindow());
    self->context_ = &context;

    const std::string data_folder = web_data_folder(context.identity.identifier);
    if (g_mkdir_with_parents(data_folder.c_str(), 0777) != 0) {
        const int error = errno;
        return base::Error{"could not create the folder " + data_folder + ": " + std::strerror(error)};
    }

    auto data_manager = adopt_gobject(webkit_website_data_manager_new(
        "base-data-directory", data_folder.c_str(), "base-cache-directory", data_folder.c_str(), nullptr));
    self->web_context_ = adopt_gobject(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    WebKitWebContext* web_context = self->web_context_.get();
    register_page_scheme(web_context, context.page_files, options.media);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started_cb), self.get());
    }

    auto content_manager = adopt_gobject(webkit_user_content_manager_new());
    auto settings = adopt_gobject(webkit_settings_new());
    // The page copies transcripts when a transcription arrives, long after the
    // user's click.
    webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);

    self->view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content_manager.get(), "settings",
        settings.get(), "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    channel.attach(content_manager.get(), self->view_);
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(decide_policy_cb), self.get());
    g_signal_connect(self->view_, "create", G_CALLBACK(create_cb), self.get());
    if (options.automation) {
        // Only a WebDriver session may close the window from the page side.
        g_signal_connect(self->view_, "close", G_CALLBACK(view_close_cb), self.get());
    }

    const WindowConfig& config = context.main_window;
    self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(self->window_);
    gtk_window_set_title(window, std::string(config.title).c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorated);
    gtk_widget_set_name(self->window_, std::string(config.label).c_str());
    auto icon = adopt_gobject(icon_pixbuf(context.icon_rgba));
    gtk_window_set_icon(window, icon.get());
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));

    const std::string entry_uri = std::string(kPageOrigin) + std::string(kEntryPage);
    webkit_web_view_load_uri(self->view_, entry_uri.c_str());
    if (options.minimized) {
        // Started for a dictation: the focus stays where the words are to go.
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_window_iconify(window);
        gtk_widget_show_all(self->window_);
        return self;
    }
    gtk_widget_show_all(self->window_);
    gtk_window_present(window);
    return self;
}

gboolean AppWindow::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     AppWindow*) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window: web links go to the user's browser, anything else nowhere.
        if (is_web_address(uri)) open_in_system_browser(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Nothing but the app's own page is ever shown, in any frame.
    if (uri != nullptr && (is_page_origin(uri) || g_str_equal(uri, "about:blank"))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* AppWindow::create_cb(WebKitWebView*, WebKitNavigationAction* action, AppWindow*) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (is_web_address(uri)) open_in_system_browser(uri);
    return nullptr;
}

void AppWindow::automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, AppWindow* self) {
    const AppIdentity& identity = self->context_->identity;
    GlibPtr<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), std::string(identity.package_name).c_str());
    webkit_application_info_set_version(info.get(), identity.version_major, identity.version_minor,
                                        identity.version_patch);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_web_view_cb), self);
}

WebKitWebView* AppWindow::automation_create_web_view_cb(WebKitAutomationSession*, AppWindow* self) {
    return self->view_;
}

void AppWindow::view_close_cb(WebKitWebView*, AppWindow* self) { gtk_widget_destroy(self->window_); }

}  // namespace lumaro
