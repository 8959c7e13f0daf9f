// The BIGO login window on the real WebKitGTK with a real core: the fixture
// page mimics the site's store and login button; the confirmation task runs
// on a fake clock, so 200 passes take no real minutes.

#include "plumacast/login_windows/bigo_window.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "../desktop/gtk_fixture.hpp"
#include "../desktop/login_window_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"

namespace plumacast::login_windows {
namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::says;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"www.bigo.tv", "elsewhere.test"};

// The store mimic: logged out until the test flips it; the login button
// counts its clicks.
constexpr const char* kHome = R"(<!doctype html><html><head><title>bigo-home</title><script>
window.clicks = 0;
window.$nuxt = {$store: {getters: {isLogin: false},
  state: {userInfoReady: true, userInfoCheckFailed: false, userInfo: {},
          streamLoginRequired: false, forceLoginRequired: false}}};
</script></head><body>
<button class="head-right__login__btn" onclick="window.clicks++">登录</button></body></html>)";

TEST(BigoWindow, LoginIsConfirmedSavedAndLoggedOut) {
  PLUMACAST_REQUIRE_DISPLAY();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("www.bigo.tv/", kHome, 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-bigo-window");
  auto made = desktop::testing::open_login_core(data.path(), proxy.address());
  ASSERT_TRUE(made) << made.error().message;
  auto app = made->app;
  auto core = made->core;
  os::FakeClock clock;
  core->use_clock(clock);
  logins::use_clock(clock);
  desktop::testing::LoginWindowsOnDisplay windows(sites.ca_file(), kHosts);
  logins::shared().state = {};

  desktop::testing::with_loop([&] {
    // Without consent nothing changes.
    auto refused = open_login(core, false, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请本人点击 BIGO登录，完成官方登录后启用会话");
    EXPECT_EQ(logins::shared().state.generation, 0u);
    EXPECT_FALSE(logins::find(logins::kWindowLabel));

    auto status = open_login(core, true, "");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->status, "pending");
    auto window = logins::find(logins::kWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return says(*window, "document.title === 'bigo-home'"); }));
    EXPECT_TRUE(proxy.saw("CONNECT www.bigo.tv:443"));
    EXPECT_TRUE(says(*window, "window.innerWidth === 1000 && window.innerHeight === 720"));
    // The login button script clicks once.
    EXPECT_TRUE(eventually([&] { return says(*window, "window.clicks === 1"); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(says(*window, "window.clicks === 1"));

    // A pass with the page logged out saves nothing.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(3s);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bigo-login.dat"));

    // Logged in, but the room needs login: still nothing.
    ASSERT_TRUE(window->evaluate_json(
        "$nuxt.$store.getters.isLogin = true; $nuxt.$store.state.userInfo = {bigo_id: 'acc_1'};"
        "$nuxt.$store.state.streamLoginRequired = true; true"));
    clock.advance(3s);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bigo-login.dat"));

    ASSERT_TRUE(window->evaluate_json("$nuxt.$store.state.streamLoginRequired = false; true"));
    clock.advance(3s);
    EXPECT_TRUE(
        eventually([&] { return std::filesystem::exists(data.path() / "bigo-login.dat"); }));
    EXPECT_TRUE(eventually([] { return logins::find(logins::kWindowLabel) == nullptr; }));
    auto ready = logins::status(*app, proxy.address());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, "ready");
    auto mode = logins::fetch_session(*app, proxy.address());
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->account_id, "acc_1");

    // Log-out: the record and the folder's cookies go, "logged_out".
    auto out = logout(*core);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "logged_out");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bigo-login.dat"));
    EXPECT_FALSE(session_is_current(*mode));
    EXPECT_TRUE(eventually([] { return logins::find(logins::kWindowLabel) == nullptr; }));
    // Again, with nothing left to clear.
    auto again = logout(*core);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->status, "logged_out");

    // 200 passes without a login end in "error"; the window stays.
    auto reopened = open_login(core, true, "");
    ASSERT_TRUE(reopened) << reopened.error().message;
    window = logins::find(logins::kWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return says(*window, "document.title === 'bigo-home'"); }));
    for (int pass = 0; pass < 200; ++pass) {
      ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)) << pass;
      clock.advance(3s);
    }
    EXPECT_TRUE(eventually([&] { return !logins::shared().state.logging_in; }, 60s));
    auto ended = logins::status(*app, proxy.address());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, "error");
    EXPECT_EQ(ended->message, logins::kUnconfirmedText);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bigo-login.dat"));
    EXPECT_TRUE(logins::find(logins::kWindowLabel));

    // Opening again on the same line keeps the window; a proxy change after
    // opening saves nothing, changing it back lets the next pass save.
    auto third = open_login(core, true, "");
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third->status, "pending");
    EXPECT_EQ(logins::find(logins::kWindowLabel).get(), window.get());
    ASSERT_TRUE(window->evaluate_json(
        "$nuxt.$store.getters.isLogin = true; $nuxt.$store.state.userInfo = {bigo_id: 'acc_2'};"
        "true"));
    ASSERT_TRUE(desktop::testing::store_proxy(*core, "http://127.0.0.1:1"));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(3s);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bigo-login.dat"));
    ASSERT_TRUE(desktop::testing::store_proxy(*core, proxy.address()));
    clock.advance(3s);
    EXPECT_TRUE(
        eventually([&] { return std::filesystem::exists(data.path() / "bigo-login.dat"); }));
    EXPECT_EQ(logins::fetch_session(*app, proxy.address()).value().account_id, "acc_2");
  });
}

}  // namespace
}  // namespace plumacast::login_windows
