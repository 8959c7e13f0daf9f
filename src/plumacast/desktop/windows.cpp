#include "plumacast/desktop/windows.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "plumacast/desktop/assets.hpp"
#include "plumacast/desktop/file_drop.hpp"
#include "plumacast/desktop/heartbeat.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"

namespace plumacast::desktop {
namespace {

struct UiWindow {
  WindowConfig config;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list; lives until the process ends
  WebKitWebView* view = nullptr;
  WebViewRef ref;
  // Loads this view has committed; a reload that never adds one never
  // reached its page's process.
  std::uint64_t commits = 0;
  guint recovery_timer = 0;
  // Floating windows: where the program last put it (a configure at any
  // other place is the user's move), whether the user has placed it, and
  // the timer that reports a move once the window rests.
  std::optional<std::pair<int, int>> moved_to;
  bool user_placed = false;
  guint rest_timer = 0;
};

struct UiShell {
  UiOptions options;
  std::map<std::string, std::unique_ptr<UiWindow>, std::less<>> windows;
  WebKitWebContext* context = nullptr;
  WebKitWebView* first_view = nullptr;  // the first window's view
};

UiShell* g_shell = nullptr;

constexpr const char* kHandler = "plumacast";

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = find_asset(path ? path : "");
  if (!asset) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto bytes = asset_bytes(*asset);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* copy = new std::string(std::move(*bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "plumacast-bytes", copy,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
  std::string mime(asset->mime);
  std::string type = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (g_shell && !g_shell->options.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                g_shell->options.content_security_policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

UiWindow* find_window(std::string_view label) {
  if (!g_shell) return nullptr;
  auto it = g_shell->windows.find(label);
  return it == g_shell->windows.end() ? nullptr : it->second.get();
}

// Success settles the page's promise with the value itself; a failure
// rejects it with an Error whose message is the failure text.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
            const std::string& json_text) {
  if (ok) {
    JSCValue* value = jsc_value_new_from_json(context, json_text.c_str());
    if (!value) value = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return;
  }
  auto parsed = base::json::parse(json_text, base::json::Repeats::last_wins);
  std::string text = parsed && parsed->is_string() ? parsed->get<std::string>() : json_text;
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

constexpr int kEdgeMargin = 16;
constexpr guint kRestMs = 400;

// The work area of the monitor at a point (the primary one when none is
// there): false when the display has no monitor at all.
bool work_area_at(GtkWidget* window, int x, int y, GdkRectangle& area) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, &area);
  return true;
}

void move_to(UiWindow& w, int x, int y) {
  w.moved_to = std::pair{x, y};
  gtk_window_move(GTK_WINDOW(w.window), x, y);
}

// Moves (x, y) so that a window of that size lies whole in `area`, as far
// as it fits.
std::pair<int, int> kept_inside(const GdkRectangle& area, int x, int y, int width, int height) {
  return {std::max(area.x, std::min(x, area.x + area.width - width)),
          std::max(area.y, std::min(y, area.y + area.height - height))};
}

void place_floating(UiWindow& w, int width, int height) {
  GdkRectangle area{};
  if (!w.user_placed) {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    gdk_monitor_get_workarea(monitor, &area);
    move_to(w, area.x + std::max(0, (area.width - width) / 2), area.y + kEdgeMargin);
    return;
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  if (!work_area_at(w.window, x, y, area)) return;
  const auto [left, top] = kept_inside(area, x, y, width, height);
  if (left != x || top != y) move_to(w, left, top);
}

gboolean report_rest(gpointer data) {
  auto* w = static_cast<UiWindow*>(data);
  w->rest_timer = 0;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  if (g_shell && g_shell->options.on_window_moved)
    g_shell->options.on_window_moved(w->config.label, x, y);
  return G_SOURCE_REMOVE;
}

// A floating window at a place the program did not put it was moved by the
// user (a drag of its bar, the window manager's keys): it stays there, and
// once it rests the place is told to the shell, which remembers it.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<UiWindow*>(data);
  if (w->moved_to && *w->moved_to == std::pair{event->x, event->y}) return FALSE;
  if (!gtk_widget_get_mapped(w->window)) return FALSE;
  w->moved_to.reset();
  w->user_placed = true;
  if (w->rest_timer) g_source_remove(w->rest_timer);
  w->rest_timer = g_timeout_add(kRestMs, report_rest, w);
  return FALSE;
}

void set_fixed_size(UiWindow& w, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_widget_set_size_request(w.window, width, height);
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

// The page measures what it shows; the window follows, within bounds that
// keep a broken page from covering the screen or vanishing. A floating
// window the user placed keeps its place (kept on the screen as it grows);
// one still at its first place stays centred there.
void fit_content(UiWindow& w, const base::json::Value& args) {
  if (w.config.resizable || !args.is_object()) return;
  const auto number = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : -1.0;
  };
  const double width = number("width"), height = number("height");
  if (!(width > 0) || !(height > 0)) return;
  const int wanted_width = std::clamp(static_cast<int>(std::ceil(width)), 240, 720);
  const int wanted_height = std::clamp(static_cast<int>(std::ceil(height)), 48, 240);
  int current_width = 0, current_height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &current_width, &current_height);
  if (wanted_width == current_width && wanted_height == current_height) return;
  set_fixed_size(w, wanted_width, wanted_height);
  if (w.config.floating) place_floating(w, wanted_width, wanted_height);
}

// Window operations the page's own title bar asks for.
bool window_command(UiWindow& w, const std::string& name, const base::json::Value& args,
                    std::string& out) {
  GtkWindow* win = GTK_WINDOW(w.window);
  out = "null";
  if (name == "window:minimize") {
    gtk_window_iconify(win);
  } else if (name == "window:toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (name == "window:is_maximized") {
    out = gtk_window_is_maximized(win) ? "true" : "false";
  } else if (name == "window:is_visible") {
    out = gtk_widget_get_visible(w.window) ? "true" : "false";
  } else if (name == "window:close") {
    bool keep =
        g_shell->options.on_close_requested && g_shell->options.on_close_requested(w.config.label);
    if (!keep) gtk_widget_hide(w.window);
  } else if (name == "window:fit_content") {
    fit_content(w, args);
  } else if (name == "window:start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), &x,
                                   &y, nullptr);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return false;
  }
  return true;
}

// The bridge's commands reach settings, files and child programs: only the
// program's own page may call them. WebKit names no sender frame here, so
// the check is on the view's page; the navigation policy below keeps every
// frame of another origin out of the view in the first place.
bool own_page_shown(const UiWindow& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri && is_own_page_uri(uri, g_shell->options.scheme, w.config.page);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<UiWindow*>(data);
  // Answering nothing: WebKit settles the sender's promise with undefined.
  if (!own_page_shown(*w)) return TRUE;
  JSCContext* context = jsc_value_get_context(message);
  BridgeCall call;
  call.window = w->config.label;
  // The page posts {cmd, args}; a JSON text of that shape is read the same way.
  std::optional<base::json::Value> parsed;
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    if (auto v = base::json::parse(raw ? raw : "", base::json::Repeats::last_wins))
      parsed = std::move(*v);
    g_free(raw);
  } else if (jsc_value_is_object(message)) {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    bool bytes = args && (jsc_value_is_typed_array(args) || jsc_value_is_array_buffer(args));
    if (args) g_object_unref(args);
    if (char* raw = jsc_value_to_json(message, 0)) {
      if (auto v = base::json::parse(raw, base::json::Repeats::last_wins)) parsed = std::move(*v);
      g_free(raw);
    }
    call.bytes_payload = bytes;
  }
  if (!parsed || !parsed->is_object() || !(*parsed)["cmd"].is_string()) {
    answer(reply, context, false, base::json::to_string(std::string("无效的界面调用")));
    return TRUE;
  }
  call.name = (*parsed)["cmd"].get<std::string>();
  if (parsed->contains("args") && !(*parsed)["args"].is_null()) {
    call.args = (*parsed)["args"];
    if (!call.args.is_object()) call.bytes_payload = true;
  }
  if (call.bytes_payload) call.args = base::json::Value::object();
  std::string out;
  if (call.name.starts_with("window:")) {
    if (window_command(*w, call.name, call.args, out)) {
      answer(reply, context, true, out);
    } else {
      answer(reply, context, false, base::json::to_string("Command " + call.name + " not found"));
    }
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  call.reply = [reply, context](bool ok, std::string json_text) {
    bool queued = post([reply, context, ok, text = std::move(json_text)] {
      answer(reply, context, ok, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    // The loop has ended: the process is going, the page with it.
    (void)queued;
  };
  if (g_shell->options.on_invoke) {
    g_shell->options.on_invoke(std::move(call));
  } else {
    call.reply(false, base::json::to_string(std::string("Command " + call.name + " not found")));
  }
  return TRUE;
}

// A UI view shows the program's own page and nothing else: a link, a
// script, a dropped address or a new window that leads elsewhere would hand
// the bridge to a foreign page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<UiWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // only own pages get here
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_own_page_uri(uri, g_shell->options.scheme, w->config.page)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's alert, confirm and prompt: WebKit's own dialog is titled with
// the page's address and answers in English. Ours is a child of the window
// that asked, titled with the program's name; the page waits for the answer
// while the loop runs on.

// While a page waits on its dialog, the UI pages' heartbeats do not count
// the silence: the windows share one web process, whose script thread the
// dialog holds for all of them.
void hold_heartbeats(int change) {
  if (!g_shell) return;
  for (auto& [label, w] : g_shell->windows)
    if (w->ref) w->ref->impl().script_dialogs += change;
}

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* script = static_cast<WebKitScriptDialog*>(data);
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(script, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Cancelled, the prompt answers null (WebKit's default); accepted, the typed text.
      if (ok) {
        auto* entry =
            static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(dialog), "plumacast-entry"));
        webkit_script_dialog_prompt_set_text(script, entry ? gtk_entry_get_text(entry) : "");
      }
      break;
    default:
      break;
  }
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  auto* w = static_cast<UiWindow*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(w->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(script));
  const std::string& title = g_shell->options.dialog_title;
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? w->config.title.c_str() : title.c_str());
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                     entry, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(dialog), "plumacast-entry", entry);
  }
  webkit_script_dialog_ref(script);
  g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), script);
  hold_heartbeats(+1);
  g_signal_connect(dialog, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer) { hold_heartbeats(-1); }), nullptr);
  gtk_widget_show_all(dialog);
  return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<UiWindow*>(data);
  if (g_shell->options.on_close_requested && g_shell->options.on_close_requested(w->config.label))
    return TRUE;
  gtk_widget_hide(widget);
  return TRUE;  // UI windows are never destroyed; a close hides them
}

GdkPixbuf* icon_pixbuf(const std::string& data) {
  if (data.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<UiWindow*>(data)->commits;
}

void load_own_page(UiWindow& w) {
  const std::string uri =
      page_uri(g_shell->options.scheme, w.config.page) + "?window=" + w.config.label;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

struct RecoveryCheck {
  std::string label;
  std::uint64_t commits = 0;
};

// The reload's grace is over: a view whose reload never committed, or whose
// process still does not answer, has a process that cannot come back by
// itself (a page in an endless loop, a stopped process). That process is
// ended and every UI window loads the program's page again: the windows
// share it, so none of them is left on a dead page.
gboolean check_recovery(gpointer data) {
  const auto* check = static_cast<RecoveryCheck*>(data);
  if (!g_shell) return G_SOURCE_REMOVE;
  UiWindow* w = nullptr;
  if (auto it = g_shell->windows.find(check->label); it != g_shell->windows.end())
    w = it->second.get();
  if (!w) return G_SOURCE_REMOVE;
  w->recovery_timer = 0;
  const bool stuck =
      w->commits == check->commits || !webkit_web_view_get_is_web_process_responsive(w->view);
  if (!stuck) return G_SOURCE_REMOVE;
  webkit_web_view_terminate_web_process(w->view);
  for (auto& [label, other] : g_shell->windows) load_own_page(*other);
  return G_SOURCE_REMOVE;
}

// The settings of a UI page, given to its view when it is made: a later
// view shares the first one's web process, which is already running, and
// changing the drawing policy of a page there crashes that process.
WebKitSettings* page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The pages are forms and lists that WebKit draws well on the processor.
  // Composited on GL, the web process held a GL context (Mesa's software
  // renderer where no GPU driver answers) that was most of what it needed
  // beyond a bare view.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

base::Status build_window(const WindowConfig& config, GdkPixbuf* icon) {
  auto w = std::make_unique<UiWindow>();
  w->config = config;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);

  // The later windows share the first one's web process: two small views
  // need not pay for two processes. Each keeps its own content manager, so
  // the bridge still knows which window calls.
  WebKitWebView* first = g_shell->windows.empty() ? nullptr : g_shell->first_view;
  WebKitSettings* settings = page_settings();
  GtkWidget* widget =
      first ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                      settings, "user-content-manager", content, nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context,
                                      "settings", settings, "user-content-manager", content,
                                      nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(widget);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_resizable(win, config.resizable);
  if (!config.resizable) gtk_widget_set_size_request(window, config.width, config.height);
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width > 0 || config.min_height > 0) {
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width > 0 || config.max_height > 0) {
    hints.max_width = config.max_width;
    hints.max_height = config.max_height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(mask));
  if (config.floating) {
    place_floating(*w, config.width, config.height);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
  } else if (config.centered) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
  gtk_window_set_role(win, config.label.c_str());
  if (icon) gtk_window_set_icon(win, icon);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else {
      // Without a compositor nothing blends the clear parts with what lies
      // below: they would show as a black block. The window is opaque in
      // the page's dark bar colour instead, so its corners match the bar.
      GdkRGBA bar{29.0 / 255, 33.0 / 255, 41.0 / 255, 1};
      webkit_web_view_set_background_color(w->view, &bar);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), widget);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(widget, "script-dialog", G_CALLBACK(on_script_dialog), w.get());
  gtk_widget_show(widget);
  // A hidden window is realized all the same: it exists for the window
  // system from the start and only waits to be mapped.
  if (config.visible) {
    gtk_widget_show(window);
  } else {
    gtk_widget_realize(window);
  }
  g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), w.get());
  w->ref = wrap_view(config.label, w->view, window, false);
  watch_heartbeat(w->ref);
  if (!g_shell->first_view) g_shell->first_view = w->view;
  // Files dropped on any UI window go to its page; dropped links go nowhere.
  accept_file_drops(w->ref);
  std::string uri = page_uri(g_shell->options.scheme, config.page) + "?window=" + config.label;
  webkit_web_view_load_uri(w->view, uri.c_str());
  g_shell->windows.emplace(config.label, std::move(w));
  return {};
}

}  // namespace

std::string page_uri(const std::string& scheme, const std::string& page) {
  return scheme + "://app/" + page;
}

bool is_own_page_uri(std::string_view uri, const std::string& scheme, const std::string& page) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* s = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  bool own = s && g_ascii_strcasecmp(s, scheme.c_str()) == 0 && host &&
             g_ascii_strcasecmp(host, "app") == 0 && !g_uri_get_userinfo(parsed) &&
             g_uri_get_port(parsed) == -1 && path && path == "/" + page;
  g_uri_unref(parsed);
  return own;
}

base::Status create_ui_windows(const std::vector<WindowConfig>& windows, const UiOptions& options) {
  if (!on_main_thread()) return base::fail("窗口只能在界面线程创建");
  if (g_shell) return base::fail("界面窗口已创建");
  g_shell = new UiShell{options, {}, nullptr};
  WebKitWebsiteDataManager* manager = new_data_manager(options.data_dir);
  g_shell->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(g_shell->context, options.scheme.c_str(), serve_asset,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_shell->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
  GdkPixbuf* icon = icon_pixbuf(options.icon);
  for (const auto& config : windows) {
    if (auto st = build_window(config, icon); !st) {
      if (icon) g_object_unref(icon);
      return st;
    }
  }
  if (icon) g_object_unref(icon);
  return {};
}

std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  if (g_shell)
    for (const auto& [label, w] : g_shell->windows) out.push_back(label);
  return out;
}

bool has_window(std::string_view label) {
  return find_window(label) != nullptr;
}

WebViewRef window_view(std::string_view label) {
  UiWindow* w = find_window(label);
  return w ? w->ref : nullptr;
}

namespace {
base::Error missing(std::string_view label) {
  return base::Error{"找不到窗口：" + std::string(label)};
}
}  // namespace

base::Status reload_ui_page(std::string_view label, std::chrono::milliseconds grace) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  if (w->recovery_timer) return {};  // the last reload's grace still runs
  auto* check = new RecoveryCheck{w->config.label, w->commits};
  webkit_web_view_reload(w->view);
  w->recovery_timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(grace.count()), check_recovery,
                         check, [](gpointer p) { delete static_cast<RecoveryCheck*>(p); });
  return {};
}

void end_ui_processes() {
  if (!g_shell) return;
  // A page process that hangs never notices that its program went away;
  // ending it here leaves none behind.
  for (auto& [label, w] : g_shell->windows) {
    if (w->recovery_timer) g_source_remove(std::exchange(w->recovery_timer, 0));
    webkit_web_view_terminate_web_process(w->view);
  }
}

base::Status show_window(std::string_view label) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  gtk_widget_show(w->window);
  return {};
}

base::Status hide_window(std::string_view label) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  gtk_widget_hide(w->window);
  return {};
}

base::Status unminimize_window(std::string_view label) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

base::Status focus_window(std::string_view label) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
  return {};
}

base::Status place_window(std::string_view label, int x, int y) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  GdkRectangle area{};
  if (!work_area_at(w->window, x, y, area)) return {};
  const auto [left, top] = kept_inside(area, x, y, width, height);
  w->user_placed = true;
  move_to(*w, left, top);
  return {};
}

base::Result<bool> window_visible(std::string_view label) {
  UiWindow* w = find_window(label);
  if (!w) return base::fail(missing(label));
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

}  // namespace plumacast::desktop
