#pragma once
// The hidden page windows of the live checks, without toolkit types: the
// checks describe the window they need and talk to it through this
// interface; the desktop layer builds the real ones (WebKitGTK views in
// offscreen windows). Header only, so the desktop layer implements it
// without linking the checks.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::resolve {

// A hook-only message channel of a window: scripts post text to
// window.webkit.messageHandlers.<name>, and `receive` gets it on the
// toolkit's thread with the view's current address. It never reaches the
// command bridge; the page can post to it too, so the receiver trusts
// nothing it gets.
struct HookChannel {
  std::string name;  // empty: none
  std::function<void(std::string_view text, std::string_view page_uri)> receive;
};

struct HiddenWindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  // The session's folder (mode 0700): held in memory, its lasting cookies
  // kept sealed in the folder across runs. Windows on one folder never
  // live at the same time: the later creation waits up to `folder_wait`.
  std::filesystem::path data_dir;
  std::chrono::milliseconds folder_wait{20000};
  // Every window on a folder works on the folder's one data manager (the
  // login windows of that folder too: same cookies, same route). Windows
  // that may live side by side on it (the product observers) set this:
  // they do not take turns and ignore `folder_wait`.
  bool shared_profile = false;
  std::string first_uri;
  std::string user_agent;  // empty: the engine's own
  // The proxy address every request of the window goes through; none: the
  // engine's default (environment and desktop settings); an empty text:
  // explicitly direct.
  std::optional<std::string> proxy;
  // Navigations (first address included) this refuses are cancelled.
  std::function<bool(std::string_view uri)> allow_navigation;
  bool refuse_new_windows = false;
  // Scripts run at the creation of every document, before the page's own.
  std::vector<std::string> document_start_scripts;
  // A window the user sees (a normal toplevel of this inner size) instead
  // of an offscreen one.
  bool shown = false;
  // Media with sound may start without a user gesture (the engine's default
  // plays such media only muted).
  bool allow_autoplay = false;
  // Opened before the first load.
  HookChannel message_channel;
};

// What a page of a window sends and receives, as the web engine sees it.
// Every callback runs on the toolkit's thread and must not block.
struct PageTrafficHooks {
  // A navigation of the main frame started.
  std::function<void()> navigation_started;
  // Every request the page makes; true when its reply is wanted.
  std::function<bool(std::string_view uri)> request;
  // A wanted reply as the engine loaded it (documents, scripts): its HTTP
  // status, and its body, none when unreadable or above `body_cap`.
  std::function<void(std::string_view uri, int status, std::optional<std::string> body)> reply;
  std::size_t body_cap = 2 * 1024 * 1024;
  // fetch and XHR replies are not readable through the engine: a
  // document-start script of the top frame reports them to the window's
  // hook channel, as the JSON text it posted.
  std::string hook_script;
  HookChannel hook_channel;
};

class HiddenWindow {
 public:
  virtual ~HiddenWindow() = default;
  virtual const std::string& label() const = 0;
  // Loads an address and waits until the load has finished or failed.
  virtual base::Status navigate(const std::string& uri, std::chrono::milliseconds timeout) = 0;
  // The page's answer to a script as JSON (see webview_runtime).
  virtual base::Result<base::json::Value> evaluate_json(std::string_view script) = 0;
  // The same with the page's answer bounded: a JSON text over
  // `max_answer_bytes` fails before it is parsed (see webview_runtime); the
  // script must be one expression.
  // Windows without a raw answer (test doubles) measure the parsed value.
  virtual base::Result<base::json::Value> evaluate_json_bounded(std::string_view script,
                                                                std::size_t max_answer_bytes) {
    auto value = evaluate_json(script);
    if (value && value->dump().size() > max_answer_bytes)
      return base::fail("WebView2 返回值超过 " + std::to_string(max_answer_bytes) + " 字节");
    return value;
  }
  virtual base::Status disable_context_menu() = 0;
  virtual base::Status set_muted(bool muted) = 0;
  // Whether the page's audio is muted now, read back from the view.
  virtual base::Result<bool> is_muted() { return base::fail("网页检测窗口无法读取静音状态"); }
  virtual base::Status keep_running() = 0;
  virtual std::string current_uri() = 0;
  // Asks for the window to be closed; not awaited, safe to repeat.
  virtual void close() = 0;
  // Mutes the page (read back), and registers the hooks for the rest of
  // the window's life.
  virtual base::Status install_traffic_hooks(PageTrafficHooks /*hooks*/) {
    return base::fail("当前网页窗口不支持页面请求观察");
  }
};

using HiddenWindowRef = std::shared_ptr<HiddenWindow>;

}  // namespace plumacast::resolve
