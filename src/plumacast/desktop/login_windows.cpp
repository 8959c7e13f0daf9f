/*
 * Runs login pages in WebKitGTK views, each with a data folder and proxy, shown to the user or
 * kept offscreen. A host's open() hands build() to the main thread, which wires the view's signal
 * handlers, enters the window in a registry by label and only then asks for the first load. Later
 * calls on a window are posted to the main thread, since GTK objects may be used only there, and
 * most wait a bounded time for the answer. The registry entry goes when the GTK window is
 * destroyed. Cookie reads and data clearing work on the folder's data manager and finish in
 * asynchronous callbacks.
 */
#include "plumacast/desktop/login_windows.hpp"

#include <libsoup/soup.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/desktop/webview_runtime.hpp"
#include "plumacast/os/future.hpp"

namespace plumacast::desktop {
namespace {

using namespace std::chrono_literals;
using resolve::ClearOutcomeSlot;
using resolve::LoginWindowRef;
using resolve::LoginWindowSpec;

// These bound how long a caller waits, not how long the work may take: a job whose caller gave up
// can still run later on the main thread, so such jobs should own what they use.
constexpr auto kCreateWait = 10s;
constexpr auto kCallWait = 3s;
constexpr auto kCookieWait = 4s;

// Must run before the first load, or that load would go out with the manager's earlier setting.
// The setting belongs to the data manager, so it reaches every view that uses the same one.
void set_proxy(WebKitWebsiteDataManager* manager, const std::string& proxy) {
  if (proxy.empty()) {
    // Explicitly none: the default mode would read the environment.
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  // The null second argument lists no hosts to bypass the proxy, so even local addresses go
  // through it.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

struct Filter {
  std::function<bool(std::string_view)> allow;
};

// Returning FALSE leaves the decision to WebKit's default handling, while TRUE says it was settled
// here, so each TRUE must follow an ignore call. Responses are left to the default; only
// navigations are checked against the filter.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Links that want a new window are refused before the filter is asked, so even an allowed
  // address does not open one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* filter = static_cast<Filter*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Refusal is the default: a request without an address, or a window opened with an empty allow
  // function, gets no navigation at all.
  if (!uri || !filter->allow || !filter->allow(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

struct NavigationWatch {
  std::function<void()> started;
};

// WebKit emits this signal several times per load (started, redirected, committed, finished);
// reacting to the first alone gives one call per navigation. The callback is not tested for being
// empty because build() connects this handler only when there is one.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<NavigationWatch*>(data)->started();
}

// Makes text fit for HTML content and double-quoted attributes. Each input character is looked at
// once, so output is not escaped again: "A&B <x>" becomes "A&amp;B &lt;x&gt;". A single quote
// passes unchanged, so the result does not suit single-quoted attributes.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct FailurePage {
  std::string site_name;
};

// A page that cannot be reached shows our own page in Chinese, naming the
// site, in place of the engine's English one. Loads the user or the
// program stopped (a newer navigation, a refused one) are no failure. The
// page keeps the failed address, so a reload tries that again; the
// document carries a mark the program's page checks read.
gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                     gpointer data) {
  // FALSE lets WebKit go on with its own handling. Policy errors must be in this list because
  // decide_policy refuses navigations itself, and a refusal would otherwise replace the current
  // page with the failure page.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR)
    return FALSE;
  std::string site = static_cast<FailurePage*>(data)->site_name;
  // Without a configured name the host of the failed address stands in. An address that does not
  // parse or has no host leaves the name empty, and the sentence is then built without one.
  if (site.empty() && failing_uri) {
    if (GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr)) {
      if (const char* host = g_uri_get_host(uri)) site = host;
      g_uri_unref(uri);
    }
  }
  // A Latin name or an address stands apart from the Chinese around it.
  const bool latin = !site.empty() && static_cast<unsigned char>(site.front()) < 0x80;
  const std::string line =
      std::string("无法连接") + (latin ? " " : "") + escaped(site) + "，请检查网络或代理设置";
  const std::string html =
      "<!doctype html><html lang=\"zh-CN\" data-plumacast-load-failed=\"1\"><head>"
      "<meta charset=\"utf-8\"><title>" +
      line +
      "</title><style>body{margin:0;height:100vh;display:flex;align-items:center;"
      "justify-content:center;background:#f5f6f8;color:#1f2329;font:15px/1.6 sans-serif}"
      "main{max-width:460px;padding:24px;text-align:center}h1{font-size:18px;font-weight:600;"
      "margin:0 0 8px}p{margin:0 0 18px;color:#646a73}button{font:inherit;padding:6px 22px;"
      "border:1px solid #c9ccd2;border-radius:6px;background:#fff;cursor:pointer}</style>"
      "</head><body><main><h1>" +
      line +
      "</h1><p>网络或代理恢复后，点击“重试”重新打开登录页面。</p>"
      "<button type=\"button\" onclick=\"location.reload()\">重试</button></main></body></html>";
  webkit_web_view_load_alternate_html(view, html.c_str(), failing_uri, nullptr);
  return TRUE;
}

// A null answer to the "create" signal means no view is supplied, so script calls such as
// window.open get no window.
GtkWidget* refuse_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// TRUE tells WebKit the menu was dealt with, so none appears.
gboolean refuse_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                     gpointer) {
  return TRUE;
}

class Registry;
Registry& registry();

// What a login window's toplevel looks like, kept so a window built
// offscreen can still get its toplevel when the user asks to see it.
struct Frame {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Builds the toplevel without showing it. The two kinds differ only in the GTK class, so a window
// that starts offscreen and later moves gets the same title, size and minimum.
GtkWidget* new_window(const Frame& frame, bool for_user) {
  GtkWidget* window = for_user ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : gtk_offscreen_window_new();
  gtk_window_set_title(GTK_WINDOW(window), frame.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), frame.width, frame.height);
  // A minimum applies only if both sides are positive: 400 by 0 sets no hint at all.
  if (frame.min_width > 0 && frame.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = frame.min_width;
    hints.min_height = frame.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  return window;
}

// An offscreen window is "visible" to GTK once shown, yet nobody can see
// it: only a shown toplevel counts for the user (minimised or not).
bool user_can_see(GtkWidget* window) {
  return !GTK_IS_OFFSCREEN_WINDOW(window) && gtk_widget_get_visible(window);
}

void on_destroy(GtkWidget*, gpointer data);

std::mutex g_observer_mutex;
std::function<void(const WebViewRef&)> g_observer;

// Handle to one login window, shared by whoever opened or looked it up. It may outlive the GTK
// window: the view and window are fetched afresh inside each main-thread job, and a missing one
// gives kViewGone, while no answer from the main thread gives kLoopGone.
class DesktopLoginWindow final : public resolve::LoginWindow {
 public:
  DesktopLoginWindow(WebViewRef view, std::filesystem::path dir, Frame frame)
      : view_(std::move(view)), dir_(std::move(dir)), frame_(std::move(frame)) {}

  const std::string& label() const override { return view_->label(); }

  // Two results are nested here: the outer one tells whether the main thread answered in time, the
  // inner one whether the view was still alive.
  base::Result<std::string> current_uri() override {
    auto uri = call(
        [v = view_]() -> base::Result<std::string> {
          if (!v->alive()) return base::fail(kViewGone);
          return desktop::current_uri(v);
        },
        kCallWait);
    if (!uri) return base::fail(kLoopGone);
    return *uri;
  }
  base::Status navigate(const std::string& uri) override {
    return on_view([uri](WebKitWebView* v, GtkWidget*) {
      webkit_web_view_load_uri(v, uri.c_str());
      return base::Status{};
    });
  }
  base::Status show() override {
    return on_view([this](WebKitWebView* v, GtkWidget* w) {
      // The first show of an offscreen window swaps it for a toplevel; later calls find that
      // toplevel through the updated weak reference and just show it again.
      gtk_widget_show_all(GTK_IS_OFFSCREEN_WINDOW(w) ? move_to_toplevel(v, w) : w);
      return base::Status{};
    });
  }
  base::Status focus() override {
    return on_view([](WebKitWebView*, GtkWidget* w) {
      if (GTK_IS_WINDOW(w)) gtk_window_present(GTK_WINDOW(w));
      return base::Status{};
    });
  }
  base::Result<bool> visible() override {
    auto shown = call(
        [v = view_]() -> base::Result<bool> {
          // window_ref() hands over a strong reference or null, so the unref below must be reached
          // on each path that got a window.
          GtkWidget* w = v->impl().window_ref();
          if (!w) return base::fail(kViewGone);
          const bool out = user_can_see(w);
          g_object_unref(w);
          return out;
        },
        kCallWait);
    if (!shown) return base::fail(kLoopGone);
    return *shown;
  }
  // Waits for the destruction, so a window that was closed is never found
  // again by its label (a later open would otherwise meet the dying one).
  base::Status close() override {
    auto done = call([v = view_] { destroy_view(v); }, kCallWait);
    if (!done) return base::fail(kLoopGone);
    return {};
  }
  base::Result<base::json::Value> evaluate_json(std::string_view script) override {
    return desktop::evaluate_webview_json(view_, script);
  }
  base::Result<std::vector<model::Cookie>> all_cookies(std::size_t limit,
                                                       std::string_view too_many) override;
  base::Status clear_profile_data(std::shared_ptr<ClearOutcomeSlot> slot) override;
  base::Status disable_context_menu() override { return desktop::disable_context_menu(view_); }
  base::Status set_muted(bool muted) override { return desktop::set_window_flag(view_, muted); }

  // Main thread; nothing when the window is gone.
  std::optional<LoginWindowInfo> info() const {
    GtkWidget* w = view_->impl().window_ref();
    if (!w) return std::nullopt;
    LoginWindowInfo out;
    out.label = view_->label();
    // Reads the view directly instead of through the member current_uri(), which would post a job
    // and wait for the very thread this runs on.
    out.uri = desktop::current_uri(view_);
    out.visible = user_can_see(w);
    if (GTK_IS_WINDOW(w)) gtk_window_get_size(GTK_WINDOW(w), &out.width, &out.height);
    g_object_unref(w);
    return out;
  }

 private:
  // A window built hidden (a background probe's) that the user asks for:
  // the same view, page and session go into a new toplevel, so whoever
  // holds this window keeps it and sees that it is now the user's.
  GtkWidget* move_to_toplevel(WebKitWebView* view, GtkWidget* offscreen) {
    GtkWidget* top = new_window(frame_, true);
    GtkWidget* widget = GTK_WIDGET(view);
    // Removing the view from its container drops the container's reference, which may be the last
    // one, so this extra reference keeps the page alive until the new window holds it.
    g_object_ref(widget);
    gtk_container_remove(GTK_CONTAINER(offscreen), widget);
    // build() requested the full size for the offscreen view. Left in place it would act as a
    // minimum: a 1000 by 700 request would stop the user from shrinking the window below that,
    // whatever the frame's own minimum says.
    gtk_widget_set_size_request(widget, -1, -1);
    gtk_container_add(GTK_CONTAINER(top), widget);
    g_object_unref(widget);
    // From here on window_ref() yields the toplevel, so later jobs and visibility checks see the
    // user's window instead of the one about to be destroyed.
    g_weak_ref_set(&view_->impl().window, top);
    g_signal_connect(top, "destroy", G_CALLBACK(on_destroy), this);
    // The old window's end is not this window's end.
    g_signal_handlers_disconnect_by_func(offscreen, reinterpret_cast<gpointer>(on_destroy), this);
    gtk_widget_destroy(offscreen);
    return top;
  }

  // Runs a job on the main thread with strong references to both view and window, so neither is
  // freed midway even if the job destroys one, as move_to_toplevel() does with the offscreen
  // window. If either is already gone the job is not run, and the one reference that was obtained
  // is still released.
  base::Status on_view(std::move_only_function<base::Status(WebKitWebView*, GtkWidget*)> job) {
    return call_status(
        [v = view_, job = std::move(job)]() mutable -> base::Status {
          WebKitWebView* view = v->impl().view_ref();
          GtkWidget* window = v->impl().window_ref();
          base::Status out =
              (view && window) ? job(view, window) : base::Status(base::fail(kViewGone));
          if (view) g_object_unref(view);
          if (window) g_object_unref(window);
          return out;
        },
        kCallWait);
  }

  WebViewRef view_;
  std::filesystem::path dir_;
  Frame frame_;
};

// Maps labels to owning references. The mutex is needed because find() and all() may be called off
// the main thread while on_destroy() removes entries on it.
class Registry {
 public:
  void add(const std::shared_ptr<DesktopLoginWindow>& w) {
    std::lock_guard lock(mutex_);
    windows_[w->label()] = w;
  }
  void remove(const std::string& label, const DesktopLoginWindow* which) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // The label alone is not enough: if a newer window was added under the same label, the late
    // destruction of the older one must not erase the newer entry.
    if (it != windows_.end() && it->second.get() == which) windows_.erase(it);
  }
  LoginWindowRef find(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // Returns a copy so callers can wait for the main thread without holding the lock. Holding it
  // could block both sides, since on_destroy() needs the same lock there.
  std::vector<std::shared_ptr<DesktopLoginWindow>> all() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<DesktopLoginWindow>> out;
    for (const auto& [label, w] : windows_) out.push_back(w);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DesktopLoginWindow>> windows_;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Carries one cookie request from all_cookies() to its callback. Once the job is queued the
// callback owns it and frees it, even if the caller has stopped waiting.
struct CookieRead {
  os::Promise<base::Result<std::vector<model::Cookie>>> promise;
  std::size_t limit;
  std::string too_many;
};

void cookies_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    g_error_free(error);
    read->promise.set_value(base::fail("failed"));
    return;
  }
  std::vector<model::Cookie> out;
  bool over = false;
  for (GList* l = list; l; l = l->next) {
    // The test comes before the copy, so exactly the limit is accepted. With a limit of 2, two
    // cookies succeed; a third finds the size already 2 and turns the whole read into the too_many
    // error, not a shortened list. Leaving by break still reaches the code that frees the list.
    if (out.size() >= read->limit) {
      over = true;
      break;
    }
    auto* c = static_cast<SoupCookie*>(l->data);
    model::Cookie cookie;
    cookie.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    cookie.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    cookie.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    cookie.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "";
    GDateTime* expires = soup_cookie_get_expires(c);
    // A session cookie has no expiry date and is reported as 0.
    cookie.expires = expires ? static_cast<double>(g_date_time_to_unix(expires)) : 0.0;
    cookie.secure = soup_cookie_get_secure(c);
    out.push_back(std::move(cookie));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  if (over) {
    read->promise.set_value(base::fail(read->too_many));
    return;
  }
  read->promise.set_value(std::move(out));
}

// Waits for a callback that the main loop delivers, so calling it on the main thread would only
// run into the timeout. Callers can tell the failures apart by text: "timeout", "dropped",
// "failed" or their own too_many.
base::Result<std::vector<model::Cookie>> DesktopLoginWindow::all_cookies(
    std::size_t limit, std::string_view too_many) {
  auto [promise, future] = os::one_shot<base::Result<std::vector<model::Cookie>>>();
  auto* read = new CookieRead{std::move(promise), limit, std::string(too_many)};
  const bool queued = post([read, dir = dir_] {
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(folder_data_manager(dir));
    webkit_cookie_manager_get_all_cookies(cookies, nullptr, cookies_read, read);
  });
  if (!queued) {
    // The job will not run, so no callback will take ownership and the request has to be freed
    // here.
    delete read;
    return base::fail("dropped");
  }
  auto answer = future.get_for(kCookieWait);
  if (!answer)
    return base::fail(answer.error() == os::FutureError::timed_out ? "timeout" : "dropped");
  return std::move(*answer);
}

// State handed through the two clearing steps. Each callback takes ownership at once, so an early
// return frees it, and the first passes it on to the second with release().
struct Clearing {
  std::shared_ptr<ClearOutcomeSlot> slot;
  WebKitWebsiteDataManager* manager;
  std::filesystem::path dir;
};

void all_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Clearing> c(static_cast<Clearing*>(data));
  GError* error = nullptr;
  const bool ok =
      webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  if (error) g_error_free(error);
  // The sealed cookies of the folder are dropped only after both steps succeeded; a failure in
  // either leaves them alone and sends false.
  if (ok) forget_sealed_cookies(c->dir);
  c->slot->send(ok);
}

// First step done: cookies are cleared by themselves, and everything else follows only if that
// worked. A failure ends the chain here, with the single answer the slot gets.
void cookies_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Clearing> c(static_cast<Clearing*>(data));
  GError* error = nullptr;
  const bool ok =
      webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  if (error) g_error_free(error);
  if (!ok) {
    c->slot->send(false);
    return;
  }
  WebKitWebsiteDataManager* m = c->manager;
  // A time span of 0 means all data, whatever its age.
  webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, all_cleared,
                                    c.release());
}

// Success here means only that the work was queued; the outcome arrives later through the slot. If
// queueing fails nothing is sent to the slot, so the caller must go by the returned status.
base::Status DesktopLoginWindow::clear_profile_data(std::shared_ptr<ClearOutcomeSlot> slot) {
  const bool queued = post([slot, dir = dir_] {
    WebKitWebsiteDataManager* m = folder_data_manager(dir);
    webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr, cookies_cleared,
                                      new Clearing{slot, m, dir});
  });
  if (!queued) return base::fail(kLoopGone);
  return {};
}

// Removing the entry may drop the last reference to the object, so nothing may touch w after that
// call.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<DesktopLoginWindow*>(data);
  registry().remove(w->label(), w);
}

// Main thread only. The order matters: proxy, scripts, filter and other handlers are in place
// before the observer sees the view, and the first load comes last.
base::Result<LoginWindowRef> build(const LoginWindowSpec& spec) {
  std::error_code ec;
  // A folder that already exists is no error. The mode is then narrowed to the owner, because
  // directories made here take theirs from the process umask.
  std::filesystem::create_directories(spec.data_dir, ec);
  if (ec) return base::fail("无法创建网页数据目录 " + spec.data_dir.string() + "：" + ec.message());
  ::chmod(spec.data_dir.c_str(), 0700);
  WebKitWebsiteDataManager* manager = folder_data_manager(spec.data_dir);
  set_proxy(manager, spec.proxy);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : spec.document_start_scripts)
    add_start_script(content, source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
  // The view holds its own references to both, so ours go now, ahead of the null check, and the
  // failure path leaks neither.
  g_object_unref(context);
  g_object_unref(content);
  if (!widget) return base::fail("无法创建网页视图");
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (!spec.user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view), spec.user_agent.c_str());
  // The handler's data lives as long as its signal connection: the notify function deletes it when
  // the connection ends. The watch and failure page below follow the same pattern.
  auto* filter = new Filter{spec.allow_navigation};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(decide_policy), filter,
      [](gpointer p, GClosure*) { delete static_cast<Filter*>(p); }, GConnectFlags(0));
  if (spec.navigation_started) {
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(load_changed),
        new NavigationWatch{spec.navigation_started},
        [](gpointer p, GClosure*) { delete static_cast<NavigationWatch*>(p); }, GConnectFlags(0));
  }
  g_signal_connect(view, "create", G_CALLBACK(refuse_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_menu), nullptr);
  g_signal_connect_data(
      view, "load-failed", G_CALLBACK(load_failed), new FailurePage{spec.site_name},
      [](gpointer p, GClosure*) { delete static_cast<FailurePage*>(p); }, GConnectFlags(0));

  Frame frame{spec.title, spec.width, spec.height, spec.min_width, spec.min_height};
  GtkWidget* window = new_window(frame, spec.visible);
  // An offscreen window has no user or window manager to size it, so the view itself asks for the
  // size the page should be laid out at.
  if (!spec.visible) gtk_widget_set_size_request(widget, spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(window), widget);
  auto ref = wrap_view(spec.label, view, window, true);
  auto made = std::make_shared<DesktopLoginWindow>(ref, spec.data_dir, std::move(frame));
  // The signal keeps only a raw pointer; the registry entry added next is an owning reference to
  // the same object.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), made.get());
  registry().add(made);
  std::function<void(const WebViewRef&)> watch;
  {
    // The observer is copied under the lock and called after it is released, so it can itself call
    // set_login_view_observer() without locking the same mutex twice.
    std::lock_guard lock(g_observer_mutex);
    watch = g_observer;
  }
  if (watch) watch(ref);
  // Only an offscreen window is shown here; a toplevel for the user is left to show().
  if (!spec.visible) gtk_widget_show_all(window);
  seal_folder_on_destroy(view, spec.data_dir);
  if (!spec.first_uri.empty()) load_when_filled(ref, spec.data_dir, spec.first_uri);
  return LoginWindowRef(made);
}

class Host final : public resolve::LoginWindowHost {
 public:
  base::Result<LoginWindowRef> open(const LoginWindowSpec& spec) override {
    // The caller blocks until build() has run on the main thread. Waiting on that same thread
    // would keep the job from starting, so it is refused at once.
    if (on_main_thread()) return base::fail("登录窗口不能在界面线程上等待创建");
    if (!toolkit_ready()) return base::fail("界面尚未就绪，无法创建登录窗口");
    // A copy: the job may still run after the wait gave up on it.
    auto made = call([spec] { return build(spec); }, kCreateWait);
    if (!made) return base::fail(kLoopGone);
    return std::move(*made);
  }
  LoginWindowRef find(std::string_view label) override { return registry().find(label); }
};

}  // namespace

void set_login_view_observer(std::function<void(const WebViewRef&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

std::vector<LoginWindowInfo> login_window_list() {
  auto windows = registry().all();
  // Windows destroyed since the registry was copied give no info and are left out.
  auto listed = call(
      [&windows] {
        std::vector<LoginWindowInfo> out;
        for (const auto& w : windows)
          if (auto i = w->info()) out.push_back(std::move(*i));
        return out;
      },
      kCallWait);
  // No answer in time also yields an empty list, which callers cannot tell from there being no
  // windows.
  return listed ? std::move(*listed) : std::vector<LoginWindowInfo>{};
}

std::shared_ptr<resolve::LoginWindowHost> login_window_host() {
  static auto host = std::make_shared<Host>();
  return host;
}

}  // namespace plumacast::desktop
