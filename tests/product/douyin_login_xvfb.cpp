// The Douyin login window on the real WebKitGTK: the open command shows a
// visible window on the start page, reached through the stored proxy, and
// the logout clears the profile's cookies and closes it.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "../desktop/gtk_fixture.hpp"
#include "../desktop/login_window_fixture.hpp"
#include "../store/store_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/tls_platforms.hpp"
#include "plumacast/product/login_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::says;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"live.douyin.com"};

constexpr const char* kHome = R"(<!doctype html><html><head><title>douyin-home</title><script>
document.cookie = "sessionid=fixture; max-age=86400; path=/; secure";
</script></head><body>直播</body></html>)";

TEST(DouyinLoginWindow, OpensVisibleThroughTheProxyAndTheLogoutClearsIt) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("live.douyin.com/", kHome, 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  store_test::TempDir data("plumacast-douyin-login");
  auto made = desktop::testing::open_login_core(data.path(), proxy.address());
  ASSERT_TRUE(made) << made.error().message;
  auto core = made->core;
  desktop::testing::LoginWindowsOnDisplay windows(sites.ca_file(), kHosts);

  with_loop([&] {
    auto status = show_login_window(core, false);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->label, "等待登录");
    auto window = login_windows::find(kLoginWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->visible().value_or(false), true);
    EXPECT_TRUE(eventually([&] { return says(*window, "document.title === 'douyin-home'"); }));
    EXPECT_TRUE(proxy.saw("CONNECT live.douyin.com:443"));
    EXPECT_TRUE(eventually([&] {
      auto cookies = window->all_cookies(100, "too many");
      return cookies && !cookies->empty();
    }));

    auto out = logout_douyin(core);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "logged_out");
    EXPECT_FALSE(login_windows::find(kLoginWindowLabel));
    {
      auto lock = core->store.lock();
      EXPECT_EQ(store::get_app_state(*lock, "douyin_login_status").value(), "logged_out");
    }
    // A clean-up window on the same folder sees no cookie left.
    login_windows::LoginWindowSpec spec;
    spec.label = "douyin-login-check";
    spec.data_dir = platform::douyin_webview_folder(data.path(), proxy.address());
    spec.first_uri = "about:blank";
    spec.visible = false;
    spec.allow_navigation = [](std::string_view uri) { return uri == "about:blank"; };
    auto check = login_windows::host()->open(spec);
    ASSERT_TRUE(check) << check.error().message;
    auto cookies = (*check)->all_cookies(100, "too many");
    ASSERT_TRUE(cookies) << cookies.error().message;
    EXPECT_TRUE(cookies->empty());
    (void)(*check)->close();
  });
}

}  // namespace
}  // namespace plumacast::product
