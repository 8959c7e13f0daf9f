// A product-tracking start on the real WebKitGTK: the start probes the
// login in a hidden login window, brings up the hidden muted observer on the
// room's live page through the stored proxy route, and the user's stop ends
// it and closes the window; the recording's entry is never touched.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <regex>
#include <thread>

#include "../desktop/gtk_fixture.hpp"
#include "../store/store_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/tls_platforms.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/product/start_session.hpp"
#include "plumacast/product/stop_tracking.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// The one list feeds the TLS server, the proxy and the certificate exceptions, so a new host has
// to be added only here.
const std::vector<std::string> kHosts = {"live.douyin.com"};

struct DesktopApp : core::AppHandle {
  explicit DesktopApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  Result<platform::HiddenWindowRef> open_hidden_window(
      const platform::HiddenWindowSpec& spec) const override {
    return desktop::open_hidden_window(spec);
  }
  std::filesystem::path dir_;
};

constexpr const char* kHome =
    R"(<!doctype html><html><head><title>douyin-home</title></head><body>直播</body></html>)";
constexpr const char* kRoom = R"(<!doctype html><html><head><title>room</title></head>
<body><video id="v" src="/none.mp4"></video>直播间</body></html>)";

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

TEST(ProductStartWindow, StartsAHiddenMutedObserverAndTheStopClosesIt) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("live.douyin.com/", kHome, 200, "text/html");
  sites.answer("live.douyin.com/7001", kRoom, 200, "text/html");
  // The proxy is given the local server's port, so a tunnel asked for live.douyin.com ends at the
  // pages scripted above.
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  store_test::TempDir data("plumacast-product-start");
  const auto db = data.path() / "plumacast.db";
  auto opened = store::migrate_database(db, data.path().string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto app = std::make_shared<DesktopApp>(data.path());
  auto core = core::new_core_state(app, std::move(*opened));
  {
    // The block ends the store lock before the start, which needs the store itself.
    auto lock = core->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->proxy = proxy.address();
    settings->douyin_product_enabled = true;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }
  store_test::sqlite3_output(
      db,
      "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
      "VALUES('r1','主播','https://live.douyin.com/7001','douyin','录制中',0,'OD','x');"
      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
      "VALUES('rec1','r1','主播','douyin','/v/a.ts',strftime('%Y-%m-%dT%H:%M:%SZ','now'),"
      "'录制中','[]');");
  // The ids must match the rows just inserted. The test keeps its own pointer to the entry so that
  // it can check it after the stop.
  auto entry = std::make_shared<core::ActiveTask>();
  entry->recording.room_id = "r1";
  entry->recording.recording_id = "rec1";
  entry->page_url = "https://live.douyin.com/7001";
  core->active_recordings.value["r1"] = entry;

  login_windows::set_host(desktop::login_window_host());
  const std::string cert_file = sites.ca_file();
  // WebKit refuses a certificate from an authority it does not know, so each new view's context
  // gets an exception per host. The path is captured by value because the callback is stored
  // beyond this statement.
  auto trust = [cert_file](const desktop::WebViewRef& view) {
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
    WebKitWebView* v = view->impl().view_ref();
    if (v && cert)
      for (const auto& h : kHosts)
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                          h.c_str());
    // `view_ref` hands over a reference that has to be given back here, as does the loaded
    // certificate; either may be null.
    if (v) g_object_unref(v);
    if (cert) g_object_unref(cert);
  };
  // Login and observer windows have separate hooks, and both must be set before the start creates
  // its first window.
  desktop::set_login_view_observer(trust);
  desktop::set_hidden_view_observer(trust);

  // A failed ASSERT in here leaves only the lambda, so the resets after it still run.
  with_loop([&] {
    auto answer = start_product_tracking(core, "r1");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(*answer, "已开始记录该直播间的商品讲解")
        << store_test::sqlite3_output(db, "SELECT event, details FROM event_logs;");
    std::string label;
    {
      // The label is copied out under a short lock, which is gone before the waits and the stop
      // below.
      std::lock_guard lock(core->product_running.mutex);
      ASSERT_EQ(core->product_running.value.size(), 1u);
      label = core->product_running.value.begin()->second.window_label;
    }
    // The label is the recording id plus eight hex digits, for example
    // douyin-product-rec1-0a1b2c3d.
    EXPECT_TRUE(std::regex_match(label, std::regex("douyin-product-rec1-[0-9a-f]{8}"))) << label;
    EXPECT_EQ(desktop::hidden_window_labels(), std::vector<std::string>{label});
    // An open window does not prove that its page loaded; the server's own log of /7001 does.
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : sites.log())
        if (r.path == "/7001") return true;
      return false;
    })) << "the observer never loaded the live page";
    // The server log cannot tell which route a request took, so the proxy is asked whether it saw
    // the tunnel.
    EXPECT_TRUE(proxy.saw("CONNECT live.douyin.com:443"));

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_product_tracking(*core, "r1"));
    // Leaves a second over the twelve after which the stop lets go of a hanging loop.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 13s);
    // Polled because the window may vanish shortly after the stop has returned.
    EXPECT_TRUE(eventually([] { return desktop::hidden_window_labels().empty(); }));
    EXPECT_EQ(store_test::sqlite3_output(db, "SELECT status FROM product_monitor_sessions;"),
              "paused\n");
    // The phase is still zero, so stopping the tracking did not ask the recording to stop.
    EXPECT_EQ(entry->stop_phase.load(), 0);
    // Waits while the loop still runs, so no background task is left using the core or a window
    // once it ends.
    EXPECT_TRUE(core::background_tasks().wait_idle_for(20s));
  });
  // These hooks are process-wide, so they are cleared to keep this test's certificate and host out
  // of later ones.
  desktop::set_hidden_view_observer(nullptr);
  desktop::set_login_view_observer(nullptr);
  login_windows::set_host(nullptr);
}

}  // namespace
}  // namespace plumacast::product
