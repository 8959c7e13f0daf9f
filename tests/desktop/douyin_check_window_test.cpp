// One Douyin check end to end with a real probe window: the profile page
// over HTTP, the linkscout stand-in and the rendered page all leave the
// state open, so the probe's 15 s limit ends the check with a text that
// keeps the room watched and names the page's last reason.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <thread>

#include "../resolve/standin.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/douyin/probe.hpp"
#include "plumacast/sites/douyin/profile.hpp"
#include "plumacast/sites/douyin/resolver.hpp"
#include "webkit_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

using TestHost = desktop::testing::HiddenWindowHost;

constexpr const char* kBareProfile =
    R"(<!doctype html><html><head><title>抖音</title></head><body><p>加载中</p></body></html>)";

TEST(DouyinCheckWindow, AnUnsettledProfileEndsAtTheProbeLimitAndStaysWatched) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites({"www.douyin.com"});
  ASSERT_TRUE(sites.ok());
  sites.answer("www.douyin.com/user/SEC_1", kBareProfile, 200, "text/html; charset=utf-8");
  // The HTTP client trusts the fixture; both it and the window go through
  // the proxy setting.
  resolve::net::test_hooks::set_transport({{}, sites.ca_file()});
  desktop::testing::trust_in_hidden_windows(sites.ca_file(), {"www.douyin.com"});
  test_support::ConnectProxy proxy({"www.douyin.com"}, sites.port());
  test_support::LinkscoutStandIn helper;
  helper.out(R"({"is_live": false, "message": "未开播"})");
  test_support::TempDir data("plumacast-douyin-check");
  TestHost host(data.path());
  model::Room room;
  room.id = "d1";
  room.name = "房间";
  room.source = "https://www.douyin.com/user/SEC_1";
  model::Settings settings;
  settings.proxy = proxy.address();
  desktop::testing::with_loop([&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sites::douyin::resolve_douyin(host, room, settings);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    const std::string& text = r.error().message;
    EXPECT_TRUE(text.starts_with("抖音主页检测暂未确认：任务已保存")) << text;
    EXPECT_NE(text.find("网页确认："), std::string::npos) << text;
    EXPECT_NE(text.find("抖音主页尚未返回完整主播信息，稍后将自动重试"), std::string::npos) << text;
    EXPECT_NE(text.find("；公开主页：" + std::string(sites::douyin::kNoClearStateText)),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("；解析器：未返回该主播的明确状态证据")) << text;
    EXPECT_GE(took, 14500ms);
    EXPECT_TRUE(proxy.saw("CONNECT www.douyin.com:443"));
    {
      // The failure is stored: the room backs off before another probe.
      std::lock_guard lock(sites::douyin::homepage_check_state().mutex);
      auto cached = sites::douyin::homepage_assist_cached(
          sites::douyin::homepage_check_state().state, room.source, os::real_clock().now());
      ASSERT_TRUE(cached);
      EXPECT_FALSE(*cached);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
    EXPECT_TRUE(sites::douyin::try_douyin_window_lock());
  });
  desktop::set_hidden_view_observer(nullptr);
  resolve::net::test_hooks::set_transport({});
}

}  // namespace
}  // namespace plumacast
