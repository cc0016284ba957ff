#include "file_drop.h"

#include <gtk/gtk.h>

#include <string_view>

#include "files/uri_list.h"

namespace lumaro {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GtkWidget* view, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) == view) return false;
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
    }
    return false;
}

// A handled "drag-motion" or "drag-drop" (TRUE) ends the signal before the
// view's own handler; the others are stopped by name.
gboolean drag_motion_cb(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_file_drag(view, context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void drag_leave_cb(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
    if (is_file_drag(view, context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean drag_drop_cb(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_file_drag(view, context)) return FALSE;
    gtk_drag_get_data(view, context, uri_list_atom(), time);
    return TRUE;
}

void drag_data_received_cb(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer opened_data) {
    if (!is_file_drag(view, context) || gtk_selection_data_get_target(data) != uri_list_atom()) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    const gint length = gtk_selection_data_get_length(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    std::vector<std::string> paths;
    if (length > 0 && bytes != nullptr) {
        paths =
            paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    }
    gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
    static_cast<OpenedFiles*>(opened_data)->deliver(std::move(paths));
}

}  // namespace

void accept_file_drops(WebKitWebView* view, OpenedFiles& opened) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(drag_motion_cb), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(drag_leave_cb), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop_cb), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received_cb), &opened);
}

}  // namespace lumaro
