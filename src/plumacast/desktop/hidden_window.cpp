/*
 * Opens web windows on the GTK main thread for callers on other threads and hands each back as a
 * PageWindow. An opener first takes the turn on its data folder, unless it uses the shared
 * profile, then registers its label and waits while build() assembles the view, its navigation
 * filter, channel and cookies. Signal handlers own their heap data through destroy notifiers, so
 * it lives as long as the object they hang on. Closing destroys the view before the folder turn
 * and label go back, which wakes openers waiting for that folder. The registry and the observer
 * have separate mutexes.
 */
#include "plumacast/desktop/hidden_window.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/desktop/webview_runtime.hpp"

namespace plumacast::desktop {
namespace {

using namespace std::chrono_literals;

// Bounds how long an opener waits for build() to answer from the main thread; the wait for a
// folder turn comes before it and has its own limit, folder_wait.
constexpr auto kCreateWait = 10s;

// Open windows by label, and the data folders they hold: WebKit keeps one
// data manager per folder, so windows on one folder take turns.
struct Registry {
  // Guards both sets; cv is notified when a window gives its folder and label back.
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::string> labels;
  std::set<std::filesystem::path> folders;
};

// The reference is handed out unguarded, so callers hold observer_mutex() while they read or
// replace the function.
std::function<void(const WebViewRef&)>& observer() {
  static std::function<void(const WebViewRef&)> o;
  return o;
}

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}

Registry& registry() {
  static Registry r;
  return r;
}

// Waits until no window holds dir, then marks it held under the same lock, so two openers cannot
// both win. With a wait of 0 the set is tested once: a free folder is taken, a held one answers
// false at once.
bool take_folder(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (!r.cv.wait_for(lock, wait, [&] { return !r.folders.contains(dir); })) return false;
  r.folders.insert(dir);
  return true;
}

// Undoes take_folder() and the label's registration together. Erasing an entry that is not there
// does nothing, so a window that took no turn can come through here too.
void give_back(const std::filesystem::path& dir, const std::string& label) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.folders.erase(dir);
    r.labels.erase(label);
  }
  // All waiters are woken because they may want different folders; waking a single one could pick
  // a waiter whose folder is still held, while the right one sleeps on.
  r.cv.notify_all();
}

struct Policy {
  // An empty function means no address filter.
  std::function<bool(std::string_view)> allow;
  bool refuse_new_windows = false;
};

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* policy = static_cast<Policy*>(data);
  // Responses are left to WebKit's default, and must return here: their decision object is not a
  // navigation decision, so the cast below would be invalid for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // When new windows are not refused outright, their address still passes through the filter
  // below, and refuse_create() then declines the window itself.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && policy->refuse_new_windows) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A request without an address is refused even when no filter is set. TRUE tells WebKit the
  // decision was made here; FALSE leaves it to the default handling.
  if (!uri || (policy->allow && !policy->allow(uri))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The receiver of a window's hook-only message channel; the view is held
// weakly, for its current address.
struct Channel {
  std::function<void(std::string_view, std::string_view)> receive;
  // A strong reference would form a cycle: the view holds its content manager, whose signal
  // handler owns this struct.
  GWeakRef view;
};

void on_channel_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only text is taken: the hook scripts post JSON text.
  if (!value || !jsc_value_is_string(value) || !channel->receive) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  std::string uri;
  // The weak reference yields a strong one or null, hence the unref. If the view is gone or has no
  // address, the receiver still gets the text, with an empty address.
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&channel->view))) {
    if (const char* u = webkit_web_view_get_uri(view)) uri = u;
    g_object_unref(view);
  }
  channel->receive(text, uri);
}

// Opens a hook channel on the view's content manager, for as long as the
// manager lives. False when the engine refuses the name.
bool open_channel(WebKitUserContentManager* content, WebKitWebView* view,
                  const resolve::HookChannel& hook) {
  const std::string& name = hook.name;
  auto* channel = new Channel{hook.receive, {}};
  // A GWeakRef is tied to its address, so it is initialised in the heap object where it stays, and
  // cleared before that object is deleted.
  g_weak_ref_init(&channel->view, view);
  g_signal_connect_data(
      content, ("script-message-received::" + name).c_str(), G_CALLBACK(on_channel_message),
      channel,
      [](gpointer p, GClosure*) {
        auto* c = static_cast<Channel*>(p);
        g_weak_ref_clear(&c->view);
        delete c;
      },
      GConnectFlags(0));
  // The handler is connected before the name is registered, so a message posted right after
  // registration finds its receiver.
  return webkit_user_content_manager_register_script_message_handler(content, name.c_str());
}

// No page of a hidden window opens another window.
GtkWidget* refuse_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Null tells WebKit that no view was made for the request, so the page's attempt to open a
  // window fails.
  return nullptr;
}

// The traffic hooks of one view, kept until the view is gone.
struct Hooks {
  explicit Hooks(resolve::PageTrafficHooks h) : hooks(std::move(h)) {}
  resolve::PageTrafficHooks hooks;
};
using HooksRef = std::shared_ptr<Hooks>;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& h = static_cast<HooksRef*>(data)->get()->hooks;
  // A redirect arrives as a different event, so a navigation that is redirected twice still
  // reports one start.
  if (event == WEBKIT_LOAD_STARTED && h.navigation_started) h.navigation_started();
}

// Carries what on_body() needs across the asynchronous read. Its own HooksRef keeps the hooks
// alive even if the view's handlers are disconnected before the data arrives.
struct PendingBody {
  HooksRef hooks;
  std::string uri;
  int status = 0;
};

void on_body(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of what on_resource_finished() allocated, so it is freed on failed reads
  // as well.
  std::unique_ptr<PendingBody> pending(static_cast<PendingBody*>(data));
  gsize length = 0;
  GError* error = nullptr;
  guchar* bytes =
      webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
  std::optional<std::string> body;
  // For a resource whose data it no longer holds (fetch and XHR replies,
  // often) the engine hands back a lone NUL, its empty string: that is no
  // body, not a reply of one byte, or it would be read as the page's
  // unreadable answer ahead of the hook's copy of the same reply.
  const bool placeholder = length == 1 && bytes && bytes[0] == '\0';
  // A body of exactly body_cap bytes passes and one byte more is dropped. The reply is still
  // reported then, with its status and no body, as it is after a failed read.
  if (bytes && !placeholder && length <= pending->hooks->hooks.body_cap) {
    body.emplace(reinterpret_cast<const char*>(bytes), length);
  }
  g_free(bytes);
  if (error) g_error_free(error);
  if (pending->hooks->hooks.reply) pending->hooks->hooks.reply(pending->uri, pending->status, body);
}

void on_resource_finished(WebKitWebResource* resource, gpointer data) {
  auto* hooks = static_cast<HooksRef*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  // Status 0 stands for a resource that finished without a response.
  auto* pending =
      new PendingBody{*hooks, webkit_web_resource_get_uri(resource),
                      response ? int(webkit_uri_response_get_status_code(response)) : 0};
  webkit_web_resource_get_data(resource, nullptr, on_body, pending);
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request,
                         gpointer data) {
  auto* hooks = static_cast<HooksRef*>(data);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The hook sees the address of each resource that has one, and its answer decides whether the
  // body is read: on false no "finished" handler is connected, so no reply follows.
  if (!uri || !(*hooks)->hooks.request || !(*hooks)->hooks.request(uri)) return;
  g_signal_connect_data(
      resource, "finished", G_CALLBACK(on_resource_finished), new HooksRef(*hooks),
      [](gpointer p, GClosure*) { delete static_cast<HooksRef*>(p); }, GConnectFlags(0));
}

// Each connection owns a separate HooksRef, freed on disconnection; the shared Hooks goes with the
// last of them and the last pending body.
void connect_hook(gpointer instance, const char* signal, GCallback callback,
                  const HooksRef& hooks) {
  g_signal_connect_data(
      instance, signal, callback, new HooksRef(hooks),
      [](gpointer p, GClosure*) { delete static_cast<HooksRef*>(p); }, GConnectFlags(0));
}

// Runs on the main thread, through install_traffic_hooks(). Muting comes first and is read back,
// so a view that stays audible is refused before a hook is attached.
base::Status install_hooks(WebKitWebView* view, resolve::PageTrafficHooks hooks) {
  webkit_web_view_set_is_muted(view, TRUE);
  if (!webkit_web_view_get_is_muted(view)) return base::fail("网页窗口无法静音");
  auto ref = std::make_shared<Hooks>(std::move(hooks));
  connect_hook(view, "load-changed", G_CALLBACK(on_load_changed), ref);
  connect_hook(view, "resource-load-started", G_CALLBACK(on_resource_started), ref);
  const auto& h = ref->hooks;
  if (!h.hook_channel.name.empty()) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (!open_channel(content, view, h.hook_channel)) {
      return base::fail("网页窗口无法登记页面请求观察");
    }
    // The script goes in after its channel, so that its first message has a handler to go to. It
    // runs at the start of documents loaded from now on, in the top frame; frames inside the page
    // do not get it.
    if (!h.hook_script.empty())
      add_start_script(content, h.hook_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
  return {};
}

// The caller's handle on an open window. Methods may be called off the main thread: work on the
// view is handed over with a copy of the view reference, so a job does not depend on this object.
class PageWindow final : public resolve::HiddenWindow {
 public:
  PageWindow(WebViewRef view, std::filesystem::path dir)
      : view_(std::move(view)), dir_(std::move(dir)) {}
  ~PageWindow() override { close(); }

  const std::string& label() const override { return view_->label(); }
  base::Status navigate(const std::string& uri, std::chrono::milliseconds timeout) override {
    if (closed_) return base::fail(kViewGone);
    return load_uri(view_, uri, timeout);
  }
  base::Result<base::json::Value> evaluate_json(std::string_view script) override {
    if (closed_) return base::fail(kViewGone);
    return desktop::evaluate_webview_json(view_, script);
  }
  base::Result<base::json::Value> evaluate_json_bounded(std::string_view script,
                                                        std::size_t max_answer_bytes) override {
    if (closed_) return base::fail(kViewGone);
    return desktop::evaluate_webview_json(view_, script, max_answer_bytes);
  }
  base::Status disable_context_menu() override { return desktop::disable_context_menu(view_); }
  base::Status set_muted(bool muted) override { return desktop::set_window_flag(view_, muted); }
  base::Result<bool> is_muted() override {
    if (closed_) return base::fail(kViewGone);
    auto muted = call([v = view_] { return desktop::is_muted(v); }, 3s);
    // An empty outer result means the main thread gave no answer in time, which is different from
    // an answer of false.
    if (!muted) return base::fail(kLoopGone);
    return *muted;
  }
  base::Status keep_running() override { return desktop::keep_webview_running(view_); }
  std::string current_uri() override {
    auto uri = call([v = view_] { return desktop::current_uri(v); }, 3s);
    // Has no way to report failure: a call that gets no answer reads as an empty address.
    return uri ? *uri : std::string();
  }
  void close() override {
    // The exchange lets one caller through, so an explicit close followed by the destructor
    // releases the folder once. A second release could free a turn that another window has taken
    // since.
    if (closed_.exchange(true)) return;
    auto view = view_;
    // The label and folder are free once the view is gone.
    auto release = [view, dir = dir_] {
      destroy_view(view);
      give_back(dir, view->label());
    };
    if (on_main_thread()) {
      release();
    } else if (!post(release)) {
      // With no loop left to run the job the view is not touched, but the folder and label are
      // still freed for those waiting.
      give_back(dir_, view_->label());
    }
  }
  base::Status install_traffic_hooks(resolve::PageTrafficHooks hooks) override {
    if (closed_) return base::fail(kViewGone);
    return call_status(
        [v = view_, h = std::move(hooks)]() mutable -> base::Status {
          // view_ref() returns a reference of its own, or null once the view is gone; it is
          // dropped after the installation, whatever its outcome.
          WebKitWebView* view = v->impl().view_ref();
          if (!view) return base::fail(kViewGone);
          base::Status installed = install_hooks(view, std::move(h));
          g_object_unref(view);
          return installed;
        },
        5s);
  }
  const WebViewRef& view() const { return view_; }

 private:
  WebViewRef view_;
  std::filesystem::path dir_;
  std::atomic<bool> closed_{false};
};

// Runs on the main thread. Everything that watches or filters the page is attached before the
// first address is loaded, so that load is covered too.
base::Result<WebViewRef> build(const resolve::HiddenWindowSpec& spec) {
  // A folder's windows share its manager (and so its session); a window
  // without a folder gets an ephemeral one of its own.
  const bool shared_manager = !spec.data_dir.empty();
  WebKitWebsiteDataManager* manager =
      shared_manager ? folder_data_manager(spec.data_dir) : new_data_manager(spec.data_dir);
  // Three cases: no value means the default settings, an empty string means a direct connection,
  // and other text is used as the proxy's address.
  if (!spec.proxy) {
    // The proxy belongs to the manager: one left by an earlier window on
    // the folder does not carry over to a window that asks for none.
    if (shared_manager)
      webkit_website_data_manager_set_network_proxy_settings(
          manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
  } else if (spec.proxy->empty()) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  } else if (spec.proxy) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(spec.proxy->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager,
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference by now. A folder's manager belongs to the folder table,
  // which hands it out again, so it must not be released here.
  if (!shared_manager) g_object_unref(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : spec.document_start_scripts)
    add_start_script(content, source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", spec.allow_autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
      nullptr);
  // The context, content manager and policies can be given only at construction. The view takes
  // its own references, so the local ones are dropped right after.
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(context);
  g_object_unref(content);
  if (!widget) return base::fail("无法创建网页视图");
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (!spec.message_channel.name.empty()) {
    if (!open_channel(content, view, spec.message_channel)) {
      // No container has taken the widget yet, so its reference is still floating; sinking it
      // makes it ours to destroy and release.
      g_object_ref_sink(widget);
      gtk_widget_destroy(widget);
      g_object_unref(widget);
      return base::fail("无法注册网页检测消息通道");
    }
  }
  if (!spec.user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view), spec.user_agent.c_str());
  auto* policy = new Policy{spec.allow_navigation, spec.refuse_new_windows};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(decide_policy), policy,
      [](gpointer p, GClosure*) { delete static_cast<Policy*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "create", G_CALLBACK(refuse_create), nullptr);
  GtkWidget* window = spec.shown ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : gtk_offscreen_window_new();
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // A shown window stays resizable by its user; an offscreen one has no
  // one to size it, so the view asks for the size itself.
  if (!spec.shown) gtk_widget_set_size_request(widget, spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_widget_show_all(window);
  auto ref = wrap_view(spec.label, view, window, true);
  std::function<void(const WebViewRef&)> watch;
  {
    std::lock_guard lock(observer_mutex());
    // Copied under the lock and called outside it, so an observer that calls
    // set_hidden_view_observer() does not deadlock.
    watch = observer();
  }
  if (watch) watch(ref);
  // Closing this window then writes the folder's lasting cookies back.
  if (shared_manager) seal_folder_on_destroy(view, spec.data_dir);
  if (!spec.first_uri.empty()) {
    if (shared_manager) {
      // The folder's saved cookies may still be on their way in; loading before they arrive would
      // send the first request without the saved login.
      load_when_filled(ref, spec.data_dir, spec.first_uri);
    } else {
      webkit_web_view_load_uri(view, spec.first_uri.c_str());
    }
  }
  return ref;
}

}  // namespace

base::Result<resolve::HiddenWindowRef> open_hidden_window(const resolve::HiddenWindowSpec& spec) {
  // Closing a window frees its folder on the main thread, so waiting for a turn there would block
  // the very job that ends the wait.
  if (on_main_thread()) return base::fail("网页检测窗口不能在界面线程上等待创建");
  if (!toolkit_ready()) return base::fail("界面尚未就绪，无法创建网页检测窗口");
  // A window on the shared profile holds no folder turn ("" is never taken).
  const std::filesystem::path turn = spec.shared_profile ? std::filesystem::path() : spec.data_dir;
  if (!spec.shared_profile && !take_folder(turn, spec.folder_wait))
    return base::fail("同一网页数据目录的检测窗口仍在使用中");
  {
    std::lock_guard lock(registry().mutex);
    registry().labels.insert(spec.label);
  }
  // A copy: the job may still run after the wait gave up on it.
  auto made = call([spec] { return build(spec); }, kCreateWait);
  // The folder and label were taken before the build, so both failures must give them back, or
  // later openers on the folder would wait in vain.
  if (!made || !*made) {
    give_back(turn, spec.label);
    if (!made) return base::fail(kLoopGone);
    return base::fail((*made).error());
  }
  // The window keeps turn, not data_dir: a shared-profile window that closes then gives back an
  // empty path and leaves alone a turn held by another window on that folder.
  return std::make_shared<PageWindow>(std::move(**made), turn);
}

// Reaches windows built from now on; those already open are not reported. An empty function turns
// the reports off.
void set_hidden_view_observer(std::function<void(const WebViewRef&)> o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

// A sorted copy taken under the lock. It includes windows still being built, since a label is
// registered before build() runs.
std::vector<std::string> hidden_window_labels() {
  std::lock_guard lock(registry().mutex);
  return {registry().labels.begin(), registry().labels.end()};
}

// Null for another kind of HiddenWindow. A closed PageWindow still returns its handle, though the
// view behind it may be gone.
WebViewRef hidden_window_view(const resolve::HiddenWindow& window) {
  auto* page = dynamic_cast<const PageWindow*>(&window);
  return page ? page->view() : nullptr;
}

}  // namespace plumacast::desktop
