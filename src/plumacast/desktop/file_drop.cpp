#include "plumacast/desktop/file_drop.hpp"

#include <cstring>

#include "plumacast/base/json.hpp"
#include "plumacast/desktop/native.hpp"

namespace plumacast::desktop {
namespace {

constexpr const char* kStateKey = "plumacast-file-drop";
constexpr const char* kUriList = "text/uri-list";

// Per view: whether the drag now over it is a file drag we answer for, and
// whether the page has been told so (motion repeats many times a second).
struct DropState {
  WebViewRef view;
  bool ours = false;
  bool told_over = false;
};

void run_script(const WebViewRef& view, const std::string& script) {
  WebKitWebView* v = view ? view->impl().view_ref() : nullptr;
  if (!v) return;
  webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_object_unref(v);
}

// A drag that starts in the page itself (a link, an image) stays WebKit's.
bool offers_uri_list(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) == widget) return false;
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, gdk_atom_intern_static_string(kUriList), 0, 0);
  GdkAtom found = gtk_drag_dest_find_target(widget, context, targets);
  gtk_target_list_unref(targets);
  return found != GDK_NONE;
}

void set_over(DropState& state, bool over) {
  if (state.told_over == over) return;
  state.told_over = over;
  deliver_drag_over(state.view, over);
}

// Returning TRUE from motion and drop, and stopping the emission of leave
// and data-received, keeps WebKit's own handlers (which would load the
// dropped file as the page) from ever seeing a file drag.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                   gpointer data) {
  auto* state = static_cast<DropState*>(data);
  state->ours = offers_uri_list(widget, context);
  if (!state->ours) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  set_over(*state, true);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->ours) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends leave right before drop as well; the drop still comes.
  set_over(*state, false);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                 gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!offers_uri_list(widget, context)) return FALSE;
  state->ours = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
             guint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->ours) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  state->ours = false;
  set_over(*state, false);
  std::string text;
  if (selection && gtk_selection_data_get_length(selection) > 0) {
    const guchar* bytes = gtk_selection_data_get_data(selection);
    text.assign(reinterpret_cast<const char*>(bytes),
                static_cast<std::size_t>(gtk_selection_data_get_length(selection)));
  }
  deliver_drop(state->view, text);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
    if (local && g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

std::string drop_script(const std::vector<std::string>& paths) {
  base::json::Value list = base::json::Value::array();
  for (const auto& p : paths) list.push_back(p);
  return "window.__plumacastDrop && window.__plumacastDrop(" + list.dump() + ");";
}

std::string drag_over_script(bool over) {
  return std::string("window.__plumacastDragOver && window.__plumacastDragOver(") +
         (over ? "true" : "false") + ");";
}

void deliver_drop(const WebViewRef& view, std::string_view uri_list) {
  auto paths = paths_from_uri_list(uri_list);
  if (paths.empty()) return;
  run_script(view, drop_script(paths));
}

void deliver_drag_over(const WebViewRef& view, bool over) {
  run_script(view, drag_over_script(over));
}

void accept_file_drops(const WebViewRef& view) {
  WebKitWebView* v = view ? view->impl().view_ref() : nullptr;
  if (!v) return;
  GtkWidget* widget = GTK_WIDGET(v);
  if (!g_object_get_data(G_OBJECT(v), kStateKey)) {
    auto* state = new DropState{view};
    // The state holds the handle, not the view: no cycle keeps the view alive.
    g_object_set_data_full(G_OBJECT(v), kStateKey, state,
                           [](gpointer p) { delete static_cast<DropState*>(p); });
    // WebKit's drop target lists the file list already; make sure of it.
    GtkTargetList* targets = gtk_drag_dest_get_target_list(widget);
    if (!targets) {
      gtk_drag_dest_set(widget, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
      targets = gtk_drag_dest_get_target_list(widget);
    }
    if (targets && !gtk_target_list_find(targets, gdk_atom_intern_static_string(kUriList), nullptr))
      gtk_target_list_add_uri_targets(targets, 0);
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), state);
  }
  g_object_unref(v);
}

}  // namespace plumacast::desktop
