#pragma once
// The two UI windows of the desktop layer, built once per test program (the
// layer builds its windows once per process), and real drags onto them:
// a GTK drag source pressed and moved by XTest (xdotool), so the views' own
// drag signals run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/desktop/webview.hpp"
#include "plumacast/desktop/webview_runtime.hpp"
#include "plumacast/desktop/windows.hpp"

namespace plumacast::desktop::testing {

using namespace std::chrono_literals;

// Every bridge call that reached the backend side, as "window cmd".
struct BridgeLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  std::vector<std::string> calls_now() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

inline BridgeLog& bridge_log() {
  static BridgeLog log;
  return log;
}

// Every place a floating window was reported at, as "label x,y".
inline BridgeLog& moves_log() {
  static BridgeLog log;
  return log;
}

// Where each window sits on the 1280 × 800 test screen.
struct Placement {
  int x, y, width, height;
};
inline Placement placement(const std::string& label) {
  return label == "main" ? Placement{300, 60, 600, 400} : Placement{300, 520, 360, 200};
}

inline base::json::Value own_page(const std::string& label) {
  return page_uri("plumacast", "index.html") + "?window=" + label;
}

// Builds "main" and "mini" (both shown) on the first call and waits until
// both show their page; any thread but the main one.
inline void ensure_ui_windows() {
  static bool built = false;
  if (built) return;
  std::vector<WindowConfig> configs;
  for (const char* label : {"main", "mini"}) {
    WindowConfig c;
    c.label = label;
    c.title = std::string("ui ") + label;
    c.width = placement(label).width;
    c.height = placement(label).height;
    if (c.label == "mini") {  // as the program builds it
      c.resizable = false;
      c.floating = true;
      c.transparent = true;
    }
    configs.push_back(c);
  }
  UiOptions ui;  // in-memory web data, no content policy: the shell's own rules are under test
  ui.dialog_title = "泰萨直播录屏";
  ui.on_invoke = [](BridgeCall call) {
    {
      std::lock_guard lock(bridge_log().mutex);
      bridge_log().calls.push_back(call.window + " " + call.name);
    }
    call.reply(true, "\"ok\"");
  };
  ui.on_window_moved = [](const std::string& label, int x, int y) {
    std::lock_guard lock(moves_log().mutex);
    moves_log().calls.push_back(label + " " + std::to_string(x) + "," + std::to_string(y));
  };
  auto made = call_status([&] { return create_ui_windows(configs, ui); }, 10s);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(call(
      [] {
        for (const char* label : {"main", "mini"}) {
          GtkWidget* w = window_view(label)->impl().window_ref();
          gtk_window_move(GTK_WINDOW(w), placement(label).x, placement(label).y);
          g_object_unref(w);
        }
      },
      5s));
  for (const char* label : {"main", "mini"}) {
    auto view = *call([label] { return window_view(label); }, 5s);
    base::json::Value state;
    for (int i = 0; i < 200 && state != "complete"; ++i) {
      std::this_thread::sleep_for(50ms);
      auto v = desktop::evaluate_webview_json(
          view, "JSON.stringify(location.href == " + own_page(label).dump() +
                    " ? document.readyState : 'loading')");
      if (v) state = *v;
    }
    ASSERT_EQ(state, "complete") << label;
  }
  built = true;
}

// A loopback web server that a UI view must never reach: it answers every
// request with a page whose script calls the bridge, and counts requests.
// WebKit may open a connection ahead of a navigation's policy decision (a
// preconnect); one that never sends a request is no request.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/evil.html") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    const std::string page =
        "<!doctype html><script>const h = window.webkit && "
        "webkit.messageHandlers.plumacast;"
        "if (h) { h.postMessage({cmd: 'report_ui_error', args: {message: 'foreign'}});"
        "h.postMessage({cmd: 'get_snapshot', args: {}}); }</script>";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd in{c, POLLIN, 0};
      if (::poll(&in, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) {
        ++requests_;
        (void)::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

inline WebViewRef ui_view(const std::string& label) {
  auto v = call([&] { return window_view(label); }, 5s);
  return v ? *v : nullptr;
}

inline base::json::Value view_href(const WebViewRef& view) {
  auto v = desktop::evaluate_webview_json(view, "JSON.stringify(location.href)");
  return v ? *v : base::json::Value();
}

// A file URI the way file managers write it: every byte outside the
// unreserved set and '/' percent-encoded.
inline std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline bool have_xdotool() {
  return std::system("command -v xdotool >/dev/null") == 0;
}

// A source window at the screen's top left offering `data` as `target`
// ("text/uri-list" or another type); dragged onto the middle of the
// window `label` and released there.
struct DragSource {
  GtkWidget* window = nullptr;
  std::string target;
  std::string data;
};

inline void give_drag_data(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint,
                           gpointer p) {
  auto* source = static_cast<DragSource*>(p);
  if (source->target == "text/uri-list") {
    gchar* list[] = {source->data.data(), nullptr};
    gtk_selection_data_set_uris(selection, list);
    return;
  }
  gtk_selection_data_set(selection, gdk_atom_intern(source->target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(source->data.data()),
                         static_cast<gint>(source->data.size()));
}

inline void drag_onto(const std::string& label, const std::string& target,
                      const std::string& data) {
  DragSource source{nullptr, target, data};
  ASSERT_TRUE(call(
      [&] {
        source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(source.window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(source.window), 150, 150);
        gtk_window_move(GTK_WINDOW(source.window), 20, 20);
        GtkTargetEntry entry{source.target.data(), 0, 0};
        gtk_drag_source_set(source.window, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
        g_signal_connect(source.window, "drag-data-get", G_CALLBACK(give_drag_data), &source);
        gtk_widget_show_all(source.window);
      },
      5s));
  std::this_thread::sleep_for(500ms);
  int x = 0, y = 0;
  auto view = ui_view(label);
  ASSERT_TRUE(call(
      [&] {
        WebKitWebView* v = view->impl().view_ref();
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(v)), &x, &y);
        g_object_unref(v);
      },
      5s));
  const Placement at = placement(label);
  std::string over = std::to_string(x + at.width / 2) + " " + std::to_string(y + at.height / 2);
  std::string near =
      std::to_string(x + at.width / 2 + 10) + " " + std::to_string(y + at.height / 2 + 10);
  int rc = std::system(("xdotool mousemove 90 90 sleep 0.2 mousedown 1 sleep 0.2 mousemove 110 110 "
                        "sleep 0.2 mousemove 130 130 sleep 0.3 mousemove " +
                        over + " sleep 0.3 mousemove " + near + " sleep 0.3 mouseup 1")
                           .c_str());
  EXPECT_EQ(rc, 0);
  std::this_thread::sleep_for(300ms);
  (void)call([&] { gtk_widget_destroy(source.window); }, 5s);
}

// What the test sees of a dialog on screen (read on the main thread).
struct ShownDialog {
  GtkDialog* dialog = nullptr;
  std::string title, text, parent_role, cancel, ok;
  bool modal = false;
};

inline ShownDialog find_message_dialog() {
  ShownDialog shown;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !shown.dialog; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    GtkWindow* window = GTK_WINDOW(l->data);
    shown.dialog = GTK_DIALOG(window);
    shown.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
    gchar* text = nullptr;
    g_object_get(window, "text", &text, nullptr);
    shown.text = text ? text : "";
    g_free(text);
    GtkWindow* parent = gtk_window_get_transient_for(window);
    const char* role = parent ? gtk_window_get_role(parent) : nullptr;
    shown.parent_role = role ? role : "";
    shown.modal = gtk_window_get_modal(window);
    for (auto [response, label] :
         {std::pair{GTK_RESPONSE_CANCEL, &shown.cancel}, std::pair{GTK_RESPONSE_OK, &shown.ok}}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(shown.dialog, response);
      if (button && GTK_IS_BUTTON(button)) *label = gtk_button_get_label(GTK_BUTTON(button));
    }
  }
  g_list_free(all);
  return shown;
}

// The first message dialog to come up within `limit` (any thread but the
// main one); no dialog when none came.
inline ShownDialog wait_for_message_dialog(std::chrono::milliseconds limit) {
  ShownDialog shown;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!shown.dialog && std::chrono::steady_clock::now() < until) {
    auto found = call([] { return find_message_dialog(); }, 5s);
    if (found) shown = *found;
    if (!shown.dialog) std::this_thread::sleep_for(50ms);
  }
  return shown;
}

}  // namespace plumacast::desktop::testing
