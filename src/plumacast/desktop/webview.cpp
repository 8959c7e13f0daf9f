#include "plumacast/desktop/webview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/os/future.hpp"

namespace plumacast::desktop {

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView::~WebView() {
  // The weak references may be cleared on any thread; an owned window is
  // destroyed on the main thread.
  auto impl = std::shared_ptr<Impl>(std::move(impl_));
  if (impl->owns_window && toolkit_ready()) {
    if (!post([impl] {
          if (GtkWidget* w = impl->window_ref()) {
            gtk_widget_destroy(w);
            g_object_unref(w);
          }
          g_weak_ref_clear(&impl->view);
          g_weak_ref_clear(&impl->window);
        })) {
      g_weak_ref_clear(&impl->view);
      g_weak_ref_clear(&impl->window);
    }
    return;
  }
  g_weak_ref_clear(&impl->view);
  g_weak_ref_clear(&impl->window);
}

const std::string& WebView::label() const {
  return impl_->label;
}

bool WebView::alive() const {
  GObject* v = static_cast<GObject*>(g_weak_ref_get(&impl_->view));
  if (!v) return false;
  g_object_unref(v);
  return true;
}

namespace {

constexpr guint kHangRepeatSeconds = 5;

void stop_hang_repeat(WebView::Impl& impl) {
  if (impl.hang_repeat) g_source_remove(impl.hang_repeat);
  impl.hang_repeat = 0;
}

// WebKit tells a hang only when it starts, while a hang's handling (the
// guard's reload after 15 s of reports) needs it told again as it lasts.
gboolean repeat_hang(gpointer data) {
  auto view = static_cast<std::weak_ptr<WebView>*>(data)->lock();
  if (!view) return G_SOURCE_REMOVE;
  WebView::Impl& impl = view->impl();
  WebKitWebView* v = impl.view_ref();
  const bool hung = v && !webkit_web_view_get_is_web_process_responsive(v);
  if (v) g_object_unref(v);
  if (!hung) {
    impl.hang_repeat = 0;
    return G_SOURCE_REMOVE;
  }
  if (impl.process_handler) impl.process_handler(ProcessEvent::unresponsive);
  return G_SOURCE_CONTINUE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  stop_hang_repeat(*impl);
  if (!impl->process_handler) return;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) impl->process_handler(ProcessEvent::crashed);
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
    impl->process_handler(ProcessEvent::memory_limit);
}

void on_responsive(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  bool responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object));
  if (responsive) {
    stop_hang_repeat(*impl);
  } else if (!impl->hang_repeat) {
    impl->hang_repeat = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHangRepeatSeconds, repeat_hang, new std::weak_ptr<WebView>(impl->self),
        [](gpointer p) { delete static_cast<std::weak_ptr<WebView>*>(p); });
  }
  if (!impl->process_handler) return;
  impl->process_handler(responsive ? ProcessEvent::responsive_again : ProcessEvent::unresponsive);
}

// A load asked for while another is under way starts once that one has
// ended, and counts as ours only from its own start on: the engine may end
// the older one after ours was asked for, or commit it and drop ours
// without a word (a window opened on about:blank and sent straight to its
// page stayed blank while the blank page's end was taken for the page's).
// A load dropped that way, or one that ends on the address it left when it
// was sent elsewhere, is asked for again. A load that outlasts
// `kPriorLoadWait` (or half the caller's time) is cut short by starting
// ours anyway.
constexpr auto kPriorLoadWait = std::chrono::seconds(10);
constexpr int kDroppedLoadRetries = 3;

struct LoadWait {
  os::Promise<base::Status> promise;
  std::move_only_function<void(WebKitWebView*)> start;
  std::string target;  // empty: no address to check
  GWeakRef view;
  std::string left{};
  bool started = false;
  bool awaiting_own_start = false;
  int retries = 0;
  // A failure before our start: ours, if it is never started again.
  std::optional<std::string> early_failure{};
  guint prior_wait = 0;
  gulong changed = 0;
  gulong failed = 0;
};

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void start_load(WebKitWebView* view, LoadWait& wait) {
  wait.left = view_uri(view);
  wait.started = true;
  wait.awaiting_own_start = true;
  if (wait.prior_wait) g_source_remove(std::exchange(wait.prior_wait, 0));
  wait.start(view);
}

// A start is ours when it shows another address than the one ours left:
// an older load asked for before the view had its engine process starts
// with none and only then shows about:blank.
bool own_start(const LoadWait& wait, const std::string& uri) {
  if (wait.target.empty() || wait.target == wait.left) return true;
  return !uri.empty() && uri != wait.left;
}

gboolean prior_load_outlasted(gpointer data) {
  auto* wait = static_cast<LoadWait*>(data);
  wait->prior_wait = 0;
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&wait->view))) {
    start_load(view, *wait);
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* wait = static_cast<LoadWait*>(data);
  if (event == WEBKIT_LOAD_STARTED && wait->started && own_start(*wait, view_uri(view)))
    wait->awaiting_own_start = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Before ours started this end is another load's; ours, if it never
  // started, was dropped.
  const bool dropped =
      wait->awaiting_own_start ||
      (!wait->target.empty() && wait->left != wait->target && view_uri(view) == wait->left);
  if (!wait->started || (dropped && wait->retries++ < kDroppedLoadRetries)) {
    start_load(view, *wait);
    return;
  }
  if (wait->awaiting_own_start && wait->early_failure) {
    wait->promise.set_value(base::fail(*wait->early_failure));
  } else {
    wait->promise.set_value(base::Status{});
  }
  g_signal_handler_disconnect(view, wait->failed);
  g_signal_handler_disconnect(view, wait->changed);  // frees `wait`
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* wait = static_cast<LoadWait*>(data);
  if (!wait->started) return FALSE;  // the older load's
  std::string text =
      std::string("页面加载失败：") + (uri ? uri : "") + "：" + (error ? error->message : "");
  if (wait->awaiting_own_start) {
    wait->early_failure = std::move(text);
    return FALSE;
  }
  wait->promise.set_value(base::fail(std::move(text)));
  return FALSE;  // the finished event follows and disconnects
}

void free_wait(gpointer data, GClosure*) {
  auto* wait = static_cast<LoadWait*>(data);
  if (wait->prior_wait) g_source_remove(wait->prior_wait);
  g_weak_ref_clear(&wait->view);
  delete wait;
}

base::Status load(const WebViewRef& view, std::move_only_function<void(WebKitWebView*)> start,
                  std::string target, std::chrono::milliseconds timeout) {
  auto [promise, future] = os::one_shot<base::Status>();
  auto queued = call(
      [&view, p = std::move(promise), start = std::move(start), target = std::move(target),
       prior_wait = std::min<std::chrono::milliseconds>(kPriorLoadWait,
                                                        timeout / 2)]() mutable -> base::Status {
        WebKitWebView* v = view->impl().view_ref();
        if (!v) return base::fail(kViewGone);
        auto* wait = new LoadWait{std::move(p), std::move(start), std::move(target), {}};
        g_weak_ref_init(&wait->view, v);
        wait->changed = g_signal_connect_data(v, "load-changed", G_CALLBACK(load_changed), wait,
                                              free_wait, GConnectFlags(0));
        wait->failed = g_signal_connect(v, "load-failed", G_CALLBACK(load_failed), wait);
        if (webkit_web_view_is_loading(v)) {
          wait->prior_wait =
              g_timeout_add(static_cast<guint>(prior_wait.count()), prior_load_outlasted, wait);
        } else {
          start_load(v, *wait);
        }
        g_object_unref(v);
        return {};
      },
      timeout);
  if (!queued) return base::fail(kLoopGone);
  if (!*queued) return *queued;
  auto answer = future.get_for(timeout);
  if (!answer) {
    if (answer.error() == os::FutureError::timed_out) return base::fail("页面加载超时");
    return base::fail(kViewGone);
  }
  return *answer;
}

}  // namespace

WebViewRef wrap_view(std::string label, WebKitWebView* view, GtkWidget* toplevel, bool owns) {
  auto impl = std::make_unique<WebView::Impl>();
  impl->label = std::move(label);
  g_weak_ref_init(&impl->view, view);
  g_weak_ref_init(&impl->window, toplevel);
  impl->owns_window = owns;
  WebView::Impl* raw = impl.get();
  auto ref = std::make_shared<WebView>(std::move(impl));
  raw->self = ref;
  // The handle outlives the signals: a destroyed handle of an owned window
  // destroys the view first; UI windows live until the process ends.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), raw);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), raw);
  return ref;
}

WebKitWebsiteDataManager* new_data_manager(const std::filesystem::path& dir) {
  if (dir.empty()) return webkit_website_data_manager_new_ephemeral();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  auto data = (dir / "data").string();
  auto cache = (dir / "cache").string();
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

void add_start_script(WebKitUserContentManager* content, const std::string& source,
                      WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

base::Result<WebViewRef> create_hidden_view(const HiddenViewOptions& options) {
  if (!on_main_thread()) return base::fail("网页窗口只能在界面线程创建");
  WebKitWebsiteDataManager* manager = new_data_manager(options.data_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (!options.user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view), options.user_agent.c_str());
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_widget_set_size_request(widget, options.width, options.height);
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_widget_show_all(window);
  return wrap_view(options.label, view, window, true);
}

void destroy_view(const WebViewRef& view) {
  if (GtkWidget* w = view->impl().window_ref()) {
    gtk_widget_destroy(w);
    g_object_unref(w);
  }
}

base::Status load_uri(const WebViewRef& view, const std::string& uri,
                      std::chrono::milliseconds timeout) {
  return load(
      view, [uri](WebKitWebView* v) { webkit_web_view_load_uri(v, uri.c_str()); }, uri, timeout);
}

base::Status load_html(const WebViewRef& view, const std::string& html, const std::string& base_uri,
                       std::chrono::milliseconds timeout) {
  return load(
      view,
      [html, base_uri](WebKitWebView* v) {
        webkit_web_view_load_html(v, html.c_str(), base_uri.empty() ? nullptr : base_uri.c_str());
      },
      std::string(), timeout);
}

void on_process_event(const WebViewRef& view, std::function<void(ProcessEvent)> handler) {
  view->impl().process_handler = std::move(handler);
}

base::Status reload(const WebViewRef& view) {
  WebKitWebView* v = view->impl().view_ref();
  if (!v) return base::fail(kViewGone);
  webkit_web_view_reload(v);
  g_object_unref(v);
  return {};
}

bool is_muted(const WebViewRef& view) {
  WebKitWebView* v = view->impl().view_ref();
  if (!v) return false;
  bool muted = webkit_web_view_get_is_muted(v);
  g_object_unref(v);
  return muted;
}

std::string current_uri(const WebViewRef& view) {
  WebKitWebView* v = view->impl().view_ref();
  if (!v) return "";
  const char* uri = webkit_web_view_get_uri(v);
  std::string out = uri ? uri : "";
  g_object_unref(v);
  return out;
}

}  // namespace plumacast::desktop
