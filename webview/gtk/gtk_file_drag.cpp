// The GTK backend's file drags: files dragged onto a window reach the layer
// as window events instead of the web view.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "webview/gtk/gtk_backend.h"

namespace fw::gtk {
namespace {

// Files dragged from outside are taken by the window before the web view
// sees them (these handlers run ahead of WebKit's own), so a dropped file
// never makes the page navigate to it; drags of anything else (text within
// the page) stay the web view's.

bool offers_uris(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

DragPosition page_position(GtkWidget* widget, gint x, gint y) {
    const double scale = std::max(1, gtk_widget_get_scale_factor(widget));
    return DragPosition{x * scale, y * scale};
}

void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

// The local paths of the dropped URIs, as raw bytes; other URIs are left out.
std::vector<std::string> paths_of(GtkSelectionData* data) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return out;
    for (gchar** u = uris; *u != nullptr; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return out;
}

void choose_copy(GdkDragContext* context, guint time) {
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    const GdkDragAction action =
        (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context);
    gdk_drag_status(context, action, time);
}

WindowEvent drag_window_event(WindowEvent::Kind kind, DragPosition position, std::vector<std::string> paths = {}) {
    WindowEvent event;
    event.kind = kind;
    event.position = position;
    event.paths = std::move(paths);
    return event;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    if (!backend || !offers_uris(context)) return FALSE;
    auto& drag = win->drag;
    if (drag.context != context) {
        win->end_drag();
        drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    const DragPosition position = page_position(widget, x, y);
    if (!drag.entered && !drag.awaiting_enter) {
        drag.awaiting_enter = true;
        drag.enter_position = position;
        request_uris(widget, context, time);
    } else if (drag.entered) {
        backend->guard([&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragOver, position)); });
    }
    choose_copy(context, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (win->drag.context != context) return FALSE;
    win->drag.dropping = true;
    win->drag.drop_position = page_position(widget, x, y);
    // The paths asked for on entering serve the drop as well.
    if (!win->drag.awaiting_enter) request_uris(widget, context, time);
    return TRUE;
}

void finish_leave(GtkWin* win) {
    auto backend = win->backend_.lock();
    if (!backend || win->drag.context == nullptr || win->drag.dropping) return;
    const bool entered = win->drag.entered;
    if (win->drag.awaiting_enter) {
        win->drag.left = true;  // its paths are still on their way
    } else {
        win->end_drag();
    }
    if (entered) backend->guard([&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragLeave, {})); });
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (win->drag.context != context) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // The toolkit reports a leave right before every drop: it counts only
    // when no drop follows it.
    auto backend = win->backend_.lock();
    if (!backend) return;
    auto held = std::static_pointer_cast<GtkWin>(backend->get_window(win->label()));
    if (held) backend->post([held] { finish_leave(held.get()); });
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto& drag = win->drag;
    if (drag.context != context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto backend = win->backend_.lock();
    if (!backend) return;
    std::vector<std::string> paths = paths_of(selection);
    if (drag.awaiting_enter) {
        drag.awaiting_enter = false;
        if (drag.left) {
            win->end_drag();
            return;
        }
        drag.entered = true;
        backend->guard(
            [&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragEnter, drag.enter_position, paths)); });
    }
    if (drag.dropping) {
        const DragPosition at = drag.drop_position;
        gtk_drag_finish(context, TRUE, FALSE, time);
        win->end_drag();
        backend->guard(
            [&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragDrop, at, std::move(paths))); });
    }
}

}  // namespace

// Makes the view a destination for file URIs (beside what it takes itself)
// and puts the window's handlers ahead of the view's.
void accept_file_drags(WebKitWebView* view, GtkWin* win) {
    GtkWidget* widget = GTK_WIDGET(view);
    if (gtk_drag_dest_get_target_list(widget) == nullptr) {
        gtk_drag_dest_set(widget, GtkDestDefaults(0), nullptr, 0,
                          GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    }
    GtkTargetList* targets = gtk_drag_dest_get_target_list(widget);
    if (targets == nullptr) {
        targets = gtk_target_list_new(nullptr, 0);
        gtk_drag_dest_set_target_list(widget, targets);
        gtk_target_list_unref(targets);
        targets = gtk_drag_dest_get_target_list(widget);
    }
    if (!gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"), nullptr)) {
        gtk_target_list_add_uri_targets(targets, 0);
    }
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), win);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drag_drop), win);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), win);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), win);
}


void GtkBackend::drag_event(GtkWin& win, WindowEvent event) {
    core_->window_event(*this, win, win.listeners, std::move(event));
}

}  // namespace fw::gtk
