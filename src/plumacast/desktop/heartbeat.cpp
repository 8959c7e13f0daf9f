#include "plumacast/desktop/heartbeat.hpp"

#include <memory>

#include "plumacast/desktop/native.hpp"

namespace plumacast::desktop {
namespace {

constexpr auto kPingEvery = std::chrono::seconds(2);
constexpr auto kReportEvery = std::chrono::seconds(5);
constexpr guint kTickMs = 500;

using Clock = std::chrono::steady_clock;

struct Heartbeat {
  std::weak_ptr<WebView> view;
  Clock::time_point last_answer = Clock::now();
  Clock::time_point last_ping{};
  Clock::time_point last_report{};
  // The ping whose answer is awaited; an answer to an older one (from a
  // process already replaced) counts the same, as the page answered.
  bool awaiting = false;
};

void answered(GObject* source, GAsyncResult* result, gpointer data) {
  // Success or a script error alike: either needs the page's thread.
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto* beat = static_cast<std::shared_ptr<Heartbeat>*>(data);
  (*beat)->awaiting = false;
  (*beat)->last_answer = Clock::now();
  delete beat;
}

gboolean tick(gpointer data) {
  const auto& beat = *static_cast<std::shared_ptr<Heartbeat>*>(data);
  auto view = beat->view.lock();
  if (!view) return G_SOURCE_REMOVE;
  WebView::Impl& impl = view->impl();
  WebKitWebView* v = impl.view_ref();
  if (!v) return G_SOURCE_REMOVE;
  const auto now = Clock::now();
  if (impl.script_dialogs > 0) {
    // A page waiting on its user is no hung page; once answered it gets the
    // whole limit again.
    beat->last_answer = now;
    g_object_unref(v);
    return G_SOURCE_CONTINUE;
  }
  if (!beat->awaiting && now - beat->last_ping >= kPingEvery) {
    beat->awaiting = true;
    beat->last_ping = now;
    webkit_web_view_evaluate_javascript(v, "0", -1, nullptr, nullptr, nullptr, answered,
                                        new std::shared_ptr<Heartbeat>(beat));
  }
  g_object_unref(v);
  if (beat->awaiting && now - beat->last_answer >= kPageSilenceLimit &&
      now - beat->last_report >= kReportEvery) {
    beat->last_report = now;
    if (impl.process_handler) impl.process_handler(ProcessEvent::silent);
  }
  return G_SOURCE_CONTINUE;
}

void page_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document (after a reload, maybe in a new process) starts its
  // silence afresh.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Heartbeat& beat = **static_cast<std::shared_ptr<Heartbeat>*>(data);
  beat.last_answer = Clock::now();
  beat.awaiting = false;
}

}  // namespace

void watch_heartbeat(const WebViewRef& view) {
  WebKitWebView* v = view->impl().view_ref();
  if (!v) return;
  auto beat = std::make_shared<Heartbeat>();
  beat->view = view;
  g_signal_connect_data(
      v, "load-changed", G_CALLBACK(page_committed), new std::shared_ptr<Heartbeat>(beat),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Heartbeat>*>(p); },
      GConnectFlags(0));
  g_timeout_add_full(G_PRIORITY_DEFAULT, kTickMs, tick, new std::shared_ptr<Heartbeat>(beat),
                     [](gpointer p) { delete static_cast<std::shared_ptr<Heartbeat>*>(p); });
  g_object_unref(v);
}

}  // namespace plumacast::desktop
