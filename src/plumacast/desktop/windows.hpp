#pragma once
// The two UI windows ("main" and "mini"): GTK windows holding a web view
// that loads the compiled-in page from the program's own URI scheme and
// talks to the backend through the command bridge.
//
// The bridge is a script message handler with reply named "plumacast",
// registered only in the UI windows' content managers (one per window, so
// the sender's label is known); windows that load outside pages never get
// it. The page posts {cmd, args} to window.webkit.messageHandlers.plumacast;
// the promise settles with the command's JSON value or is rejected with an
// Error whose message is the failure text. The page learns its window from
// its address: index.html?window=<label>. Names starting with "window:"
// (minimize, toggle_maximize, is_maximized, close, is_visible,
// start_dragging, fit_content) are window operations the shell answers
// itself. fit_content {width, height} sizes a window that is not resizable
// to what its page shows (within bounds); a floating window keeps its
// place.
//
// A UI view never leaves its page: every navigation and new window that
// leads elsewhere is refused, a call from any other page gets no answer, and
// dropped files go to the page (file_drop.hpp) while dropped links are ignored.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/desktop/webview.hpp"

namespace plumacast::desktop {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  int max_width = 0;  // 0: no maximum
  int max_height = 0;
  bool decorations = true;
  bool centered = false;
  // A small control window above the others that must not cover what it
  // controls: first at the top centre of the work area, clear of the
  // footers and dialog buttons that sit low in the main window, then where
  // the user drags it; a change of its size never moves it back.
  bool floating = false;
  bool resizable = true;
  bool transparent = false;
  bool visible = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::string page = "index.html";
};

// One invocation from a page. `reply` may be called on any thread, once;
// `ok` false means `json` is the JSON string of the failure text.
struct BridgeCall {
  std::string window;
  std::string name;
  base::json::Value args = base::json::Value::object();
  bool bytes_payload = false;
  std::function<void(bool ok, std::string json)> reply;
};

struct UiOptions {
  std::filesystem::path data_dir;  // web data of the UI windows (0700)
  std::string scheme = "plumacast";
  std::string content_security_policy;
  // Called on the main thread for each invocation; must not block.
  std::function<void(BridgeCall)> on_invoke;
  // Called on the main thread when the user asks to close a window; true
  // keeps the window open (the handler hides it or starts the shutdown).
  std::function<bool(const std::string& label)> on_close_requested;
  // Icon of every window (PNG or SVG bytes); empty: none.
  std::string icon;
  // Title of the dialogs the pages open (alert, confirm, prompt); empty:
  // the asking window's title.
  std::string dialog_title;
  // Called on the main thread once a floating window has come to rest
  // somewhere the user moved it (its top-left corner on the screen).
  std::function<void(const std::string& label, int x, int y)> on_window_moved;
};

// Builds every window of `windows` (main thread). A window with visible
// false is built but not shown.
base::Status create_ui_windows(const std::vector<WindowConfig>& windows, const UiOptions& options);

// Main thread. Missing windows give "找不到窗口：" and the label.
std::vector<std::string> window_labels();
bool has_window(std::string_view label);
WebViewRef window_view(std::string_view label);
base::Status show_window(std::string_view label);
base::Status hide_window(std::string_view label);
base::Status unminimize_window(std::string_view label);
base::Status focus_window(std::string_view label);
base::Result<bool> window_visible(std::string_view label);
// Puts a floating window where the user had it (a place remembered from an
// earlier run), kept whole inside the work area of the screen at that
// place; the window stays there from now on.
base::Status place_window(std::string_view label, int x, int y);

// Reloads the window's page (main thread). When the reload has not
// committed after `grace`, or the page's process still does not answer,
// that process is ended and every UI window loads the program's page
// again (the windows share the process). A reload within the grace of the
// last one does nothing.
base::Status reload_ui_page(std::string_view label, std::chrono::milliseconds grace);

// Ends the page processes of the UI windows (main thread, after the event
// loop): a hung one would otherwise outlive the program.
void end_ui_processes();

// Where the page of `page` is served: "<scheme>://app/<page>" (the windows
// add "?window=<label>").
std::string page_uri(const std::string& scheme, const std::string& page);

// Whether `uri` is that page itself (any query or fragment): the only
// address a UI view may show, and the only page whose calls the bridge
// answers.
bool is_own_page_uri(std::string_view uri, const std::string& scheme, const std::string& page);

}  // namespace plumacast::desktop
