#pragma once
// Web views without GTK types: a `WebViewRef` names one WebKitGTK view (a UI
// window's or a hidden page's) and can be held on any thread. Calls marked
// "main thread" must run there (see main_thread.hpp); the others hand their
// work over themselves and wait with a time-out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

class WebView {
 public:
  struct Impl;
  explicit WebView(std::unique_ptr<Impl> impl);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  const std::string& label() const;
  // Whether the native view still exists (any thread).
  bool alive() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using WebViewRef = std::shared_ptr<WebView>;

// The text of a call on a view whose window is gone.
inline constexpr const char* kViewGone = "网页窗口已关闭";

// A page window the user never sees: the view lives in an offscreen window,
// where timers and animation frames keep running. Its data (cookies, local
// storage) lies in `data_dir` (mode 0700), or in memory when it is empty.
// Such views carry no command bridge.
struct HiddenViewOptions {
  std::string label;
  std::filesystem::path data_dir;
  int width = 1280;
  int height = 800;
  std::string user_agent;  // empty: WebKit's own
};

// Main thread.
base::Result<WebViewRef> create_hidden_view(const HiddenViewOptions& options);
// Destroys the view's window (main thread; the handle stays, not alive).
void destroy_view(const WebViewRef& view);

// Loads an address, or HTML text with `base_uri`, and waits until the load
// has finished or failed (any thread but the main one).
base::Status load_uri(const WebViewRef& view, const std::string& uri,
                      std::chrono::milliseconds timeout);
base::Status load_html(const WebViewRef& view, const std::string& html, const std::string& base_uri,
                       std::chrono::milliseconds timeout);

// Called on the main thread when the view's web process ends abnormally
// (crashed, over its memory limit) or stops/starts answering; while it does
// not answer, `unresponsive` comes again every 5 s until it answers or ends.
// `silent`: a UI page has answered no heartbeat for kPageSilenceLimit
// (heartbeat.hpp); it too comes again while the page stays silent.
enum class ProcessEvent { crashed, memory_limit, unresponsive, responsive_again, silent };
void on_process_event(const WebViewRef& view, std::function<void(ProcessEvent)> handler);
// Reloads the page (main thread).
base::Status reload(const WebViewRef& view);
// Whether the page's audio is muted (main thread).
bool is_muted(const WebViewRef& view);
// The view's current address (main thread).
std::string current_uri(const WebViewRef& view);

}  // namespace plumacast::desktop
