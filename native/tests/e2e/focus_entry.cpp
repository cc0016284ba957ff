// A window whose text entry takes the keyboard focus, for the typing tests.
//
//   lumaro-focus-entry-e2e TITLE
//
// Prints "FOCUSED" once its entry has the focus, "ENTER" when Enter is pressed in it. Reads commands from standard
// input, one a line: "text" prints "TEXT " and the entry's text on one line,
// "focus" takes the focus again (printing "FOCUSED" once it has it), "copy
// TEXT" puts TEXT on the clipboard together with a second form of its own
// (kMarkTarget, "mark:" TEXT), "clipboard" prints "CLIPBOARD " and the
// clipboard's text and mark form, tab-separated, "quit" ends the program. With no window manager on the test's X
// server, the window asks the server for the focus itself when it is mapped.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>

namespace {

constexpr const char* kMarkTarget = "application/x-lumaro-test-mark";

void hand_out_copy(GtkClipboard*, GtkSelectionData* data, guint info, gpointer text) {
    const std::string form = (info == 1 ? "mark:" : "") + std::string(static_cast<const char*>(text));
    if (info == 1)
        gtk_selection_data_set(data, gdk_atom_intern(kMarkTarget, FALSE), 8,
                               reinterpret_cast<const guchar*>(form.data()), static_cast<gint>(form.size()));
    else
        gtk_selection_data_set_text(data, form.c_str(), -1);
}

void copy(const std::string& text) {
    const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                      {const_cast<gchar*>(kMarkTarget), 0, 1}};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 2, hand_out_copy,
        +[](GtkClipboard*, gpointer text) { g_free(text); }, g_strdup(text.c_str()));
}

void print_clipboard() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string mark;
    if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(kMarkTarget, FALSE))) {
        gint length = 0;
        const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
        if (bytes != nullptr && length > 0) mark.assign(reinterpret_cast<const char*>(bytes), length);
        gtk_selection_data_free(data);
    }
    std::printf("CLIPBOARD %s\t%s\n", text != nullptr ? text : "", mark.c_str());
    std::fflush(stdout);
    g_free(text);
}

struct Entry {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
};

void take_focus(Entry* app) {
    GdkWindow* window = gtk_widget_get_window(app->window);
    if (window == nullptr) return;
    gdk_window_focus(window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(app->entry);
}

gboolean window_map_event_cb(GtkWidget*, GdkEvent*, Entry* app) {
    take_focus(app);
    return FALSE;
}

gboolean window_focus_in_event_cb(GtkWidget*, GdkEvent*, Entry*) {
    std::printf("FOCUSED\n");
    std::fflush(stdout);
    return FALSE;
}

void entry_activate_cb(GtkEntry*, Entry*) {
    std::printf("ENTER\n");
    std::fflush(stdout);
}

gboolean stdin_line_cb(GIOChannel* channel, GIOCondition, Entry* app) {
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    const std::string command = g_strchomp(line);
    g_free(line);
    if (command == "text") {
        std::printf("TEXT %s\n", gtk_entry_get_text(GTK_ENTRY(app->entry)));
        std::fflush(stdout);
    } else if (command.rfind("copy ", 0) == 0) {
        copy(command.substr(5));
    } else if (command == "clipboard") {
        print_clipboard();
    } else if (command == "focus") {
        take_focus(app);
    } else if (command == "quit") {
        gtk_main_quit();
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Entry app;
    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window), argc > 1 ? argv[1] : "Focus Entry");
    gtk_window_set_default_size(GTK_WINDOW(app.window), 600, 80);
    app.entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(app.window), app.entry);
    g_signal_connect(app.window, "map-event", G_CALLBACK(window_map_event_cb), &app);
    g_signal_connect(app.window, "focus-in-event", G_CALLBACK(window_focus_in_event_cb), &app);
    g_signal_connect(app.entry, "activate", G_CALLBACK(entry_activate_cb), &app);
    g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), reinterpret_cast<GIOFunc>(stdin_line_cb),
                   &app);
    gtk_widget_show_all(app.window);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
