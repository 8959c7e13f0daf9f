// The official Kuaishou window on the real WebKitGTK with a real core: the
// room page of the loopback fixture first shows a slider, then the room
// without a wall; the confirmation runs on a fake clock. Afterwards the clear
// empties the verified folder's session.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/login_window_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/login_windows/kuaishou/window.hpp"
#include "plumacast/logins/kuaishou/clear.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/kuaishou/session_probe.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::login_windows::kuaishou {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"live.kuaishou.com"};
const std::string kTarget = "https://live.kuaishou.com/u/abc";

// Splices `state` into the script unescaped, so callers must pass a valid JavaScript object
// literal. `body` comes before the script, so its elements are already in the document when the
// state is set.
std::string room_page(const std::string& state, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>快手</title></head><body>" +
         body + "<script>window.__INITIAL_STATE__=" + state + ";</script></body></html>";
}

const std::string kSlider =
    room_page("{}", R"(<div class="captcha-box" style="width:300px;height:200px">)"
                    R"(请拖动下方滑块完成验证</div>)");
// The author id `abc` matches the last path segment of `kTarget`. `living` is false and
// `liveStream` is empty, which is why the probe further down must report the room as not live.
const std::string kOffline = room_page(
    R"({"liveroom":{"playList":[{"author":{"id":"abc","name":"主播乙","avatar":"","living":false},)"
    R"("liveStream":{}}]}})");

struct TestApp : core::AppHandle {
  explicit TestApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  // Forwards to the real desktop opener, so `check_page` loads its page in a real hidden web view.
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    return desktop::open_hidden_window(spec);
  }
  std::filesystem::path dir_;
};

// Polls on real time, not on the fake clock. `ok` runs many times and must be repeatable; the last
// call after the deadline catches a condition that came true during the final sleep.
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// A script that fails or gives anything but a boolean counts as false, so `eventually` can keep
// asking while a page is still loading. Scripts therefore turn objects into booleans with `!!`.
bool says(resolve::LoginWindow& w, const std::string& script) {
  auto v = w.evaluate_json(script);
  return v && v->is_boolean() && v->get<bool>();
}

// The phases build on each other and cannot be reordered: the confirmation leaves the record and
// the cookie, the probes borrow that session, and the clear removes both.
TEST(KuaishouWindow, VerifiedRoomPageIsSavedAndClearEmptiesTheCookies) {
  PLUMACAST_REQUIRE_DISPLAY();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  std::atomic<bool> verified{false};  // outlives the server's handlers
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  // `verified` is read on each request, so flipping it changes what the same address serves from
  // the next load on.
  sites.route("live.kuaishou.com/u/abc", [&](const httplib::Request&, httplib::Response& res) {
    // Max-Age makes this a persistent cookie; without it the cookie would end with the browser
    // session and could not be expected in the profile folder later.
    res.set_header("Set-Cookie",
                   "did=web_abc; Domain=.kuaishou.com; Path=/; Secure; Max-Age=86400");
    res.set_content(verified ? kOffline : kSlider, "text/html");
  });
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-ks-window");
  auto opened = store::migrate_database(data.path() / "plumacast.db", data.path().string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto app = std::make_shared<TestApp>(data.path());
  auto core = core::new_core_state(app, std::move(*opened));
  os::FakeClock clock;
  // The core and the Kuaishou login code each take a clock. Both get the same one, so a single
  // `advance` moves them together.
  core->use_clock(clock);
  logins::kuaishou::use_clock(clock);
  std::optional<model::Settings> settings;
  {
    auto lock = core->store.lock();
    auto loaded = store::load_settings(*lock);
    ASSERT_TRUE(loaded);
    settings = *loaded;
  }
  settings->proxy = proxy.address();
  ASSERT_TRUE(core::save_settings(*core, *settings));
  logins::set_host(desktop::login_window_host());
  const std::string cert_file = sites.ca_file();
  // Allows the fixture's certificate for each host in the view's own web context. The path is
  // captured by value, and the references to the view and the certificate are dropped here. If the
  // certificate cannot be loaded, nothing is allowed and the pages fail on TLS.
  auto trust = [cert_file](const desktop::WebViewRef& view) {
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
    WebKitWebView* v = view->impl().view_ref();
    if (v && cert)
      for (const auto& h : kHosts)
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                          h.c_str());
    if (v) g_object_unref(v);
    if (cert) g_object_unref(cert);
  };
  // Both observers are in place before any window opens: the login window and the hidden probe
  // each need the certificate for their first load.
  desktop::set_login_view_observer(trust);
  desktop::set_hidden_view_observer(trust);
  logins::kuaishou::shared().state = {};
  const auto record = data.path() / "kuaishou-verification.dat";
  const auto profile = data.path() / "kuaishou-verification-profile";

  desktop::testing::with_loop([&] {
    auto status = open_kuaishou_verification(core, true, kTarget, false);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->status, "checking");
    EXPECT_TRUE(status->window_open);
    auto window = logins::find(logins::kuaishou::kWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible().value_or(false));
    EXPECT_TRUE(eventually([&] {
      return says(*window,
                  "document.readyState === 'complete' && !!document.querySelector('.captcha-box')");
    }));
    EXPECT_TRUE(says(*window, "window.innerWidth === 1000 && window.innerHeight === 720"));
    EXPECT_TRUE(proxy.saw("CONNECT live.kuaishou.com:443"));

    // The slider is read by the page script and never confirmed.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(3s);
    // The task being asleep again shows that its pass over the slider is over, so the missing
    // record is a result and not just an early look.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_FALSE(std::filesystem::exists(record));

    // The user passes the wall: the room page shows the room, not live.
    verified = true;
    ASSERT_TRUE(window->navigate(kTarget));
    // The room must be loaded before the clock moves, or the next pass could still read the slider
    // page.
    EXPECT_TRUE(eventually([&] {
      return says(*window,
                  "document.readyState === 'complete' && !!window.__INITIAL_STATE__ && "
                  "!document.querySelector('.captcha-box')");
    }));
    clock.advance(3s);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    EXPECT_TRUE(eventually([] { return logins::find(logins::kuaishou::kWindowLabel) == nullptr; }));
    auto ready = logins::kuaishou::status(*app, proxy.address());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, "ready");
    EXPECT_EQ(ready->source, kTarget);
    auto sealed = logins::load_kuaishou(record);
    // The outer check is for a load without error, the inner one for a record being there at all.
    ASSERT_TRUE(sealed && *sealed);
    EXPECT_EQ((*sealed)->source, kTarget);
    EXPECT_EQ((*sealed)->proxy_digest, logins::proxy_digest(proxy.address()));

    // The checks' hidden probe borrows the verified folder: the site's cookie
    // goes with its request, and the target's page is read.
    const logins::kuaishou::PageProbe probe{kTarget, "OD", "主播乙", proxy.address()};
    {
      auto lease = logins::kuaishou::lease_session_probe(*app, proxy.address());
      ASSERT_TRUE(lease);
      auto page = sites::kuaishou::check_page(*app, *lease, probe, {});
      // Two layers again: the outer value is missing when the probe was ended early, as in the
      // next block, while the inner one holds the page or its error.
      ASSERT_TRUE(page);
      ASSERT_TRUE(*page) << (*page).error().message;
      EXPECT_FALSE((*page)->live);
      EXPECT_FALSE((*page)->needs_verification);
      const auto log = sites.log();
      ASSERT_FALSE(log.empty());
      EXPECT_NE(log.back().header("Cookie").find("did=web_abc"), std::string::npos)
          << log.back().header("Cookie");
    }
    // A session that changes under a probe ends it at the watch's next look.
    {
      // The probe must still be running when the session changes. The room page would let it
      // answer first, as it did above, so the slider is served again.
      verified = false;
      auto lease = logins::kuaishou::lease_session_probe(*app, proxy.address());
      ASSERT_TRUE(lease);
      const auto asked = sites.log().size();
      auto running = std::async(
          std::launch::async, [&] { return sites::kuaishou::check_page(*app, *lease, probe, {}); });
      // A request beyond the count taken before the start proves that the probe has reached the
      // server.
      ASSERT_TRUE(eventually([&] { return sites.log().size() > asked; }));
      std::this_thread::sleep_for(500ms);
      {
        // The inner scope frees the mutex before the clock moves, so the probe's watch can read
        // the new generation.
        std::lock_guard lock(logins::kuaishou::shared().mutex);
        logins::kuaishou::shared().state.generation += 1;
      }
      const auto moved = std::chrono::steady_clock::now();
      clock.advance(100ms);
      ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
      // One 100ms step of fake time must be enough; the limit in real time tells an end by the
      // watch from a slow timeout.
      EXPECT_LT(std::chrono::steady_clock::now() - moved, 2s);
      EXPECT_FALSE(running.get().has_value());
    }

    // The site's cookie is in the verified folder's session; the clear
    // empties it.
    EXPECT_TRUE(eventually([&] {
      // Names are listed one per line, so this matches a session holding `did` and no other
      // cookie.
      return desktop::testing::session_cookie_names(profile) == "did\n";
    })) << desktop::testing::session_cookie_names(profile);
    auto cleared = logins::kuaishou::clear_kuaishou_verification(*core);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(cleared->status, "idle");
    EXPECT_FALSE(std::filesystem::exists(record));
    // Not polled, unlike the check before the clear: the cookies must be gone by the time the
    // command returns.
    EXPECT_EQ(desktop::testing::session_cookie_names(profile), "");
    EXPECT_TRUE(eventually([] { return logins::find(logins::kuaishou::kWindowLabel) == nullptr; }));
  });
  // These hooks are process-wide and the clock is a local of this test, so they are put back
  // before it goes. A failed ASSERT inside the loop body leaves only that lambda, so this still
  // runs.
  desktop::set_login_view_observer(nullptr);
  desktop::set_hidden_view_observer({});
  logins::set_host(nullptr);
  logins::kuaishou::shared().state = {};
  logins::kuaishou::use_clock(os::real_clock());
}

}  // namespace
}  // namespace plumacast::login_windows::kuaishou
