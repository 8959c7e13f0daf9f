// The TikTok login window's further paths on the real WebKitGTK: a proxy in
// the environment is never used by a window with no proxy setting, the room
// page must play without a wall before anything is saved, the cookie count
// is bounded, and a log-out leaves no localStorage while other folders keep
// theirs.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/login_window_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/logins/tiktok/login.hpp"
#include "plumacast/logins/tiktok/window.hpp"

namespace plumacast::logins::tiktok {
namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::says;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"www.tiktok.com"};
constexpr const char* kRoom = "https://www.tiktok.com/@host/live";

struct Fixture {
  Fixture() : sites(kHosts), data("plumacast-tk-paths") {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
    proxy = std::make_unique<test_support::ConnectProxy>(
        std::set<std::string>(kHosts.begin(), kHosts.end()), sites.port());
  }
  test_support::TlsPlatforms sites;
  test_support::TempDir data;
  std::unique_ptr<test_support::ConnectProxy> proxy;
};

// First in the file: the engine's network process starts with the proxy
// variables already in its environment.
TEST(TikTokWindowPaths, AProxyInTheEnvironmentIsNotUsedWithoutAProxySetting) {
  PLUMACAST_REQUIRE_DISPLAY();
  Fixture f;
  ASSERT_TRUE(f.sites.ok());
  f.sites.answer("www.tiktok.com/login", "<p>login</p>", 200, "text/html");
  const std::string env = f.proxy->address();
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    ::setenv(v, env.c_str(), 1);
  auto made = desktop::testing::open_login_core(f.data.path(), "");
  ASSERT_TRUE(made) << made.error().message;
  desktop::testing::LoginWindowsOnDisplay windows(f.sites.ca_file(), kHosts);
  desktop::testing::trust_in_hidden_windows(f.sites.ca_file(), kHosts);
  shared().state = {};

  desktop::testing::with_loop([&] {
    auto window = open_window(*made->app, "", "https://www.tiktok.com/login");
    ASSERT_TRUE(window) << window.error().message;
    // Long enough for the load to have reached any proxy it would use.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(f.proxy->saw("www.tiktok.com")) << "the login window used the environment";
    (void)(*window)->close();

    // The outside check that the engine would read the environment: a
    // window left on the engine's default does go through that proxy.
    resolve::HiddenWindowSpec spec;
    spec.label = "env-default";
    spec.title = "env";
    spec.data_dir = f.data.path() / "default-profile";
    spec.first_uri = "https://www.tiktok.com/login";
    spec.allow_navigation = [](std::string_view) { return true; };
    auto plain = desktop::open_hidden_window(spec);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_TRUE(eventually([&] { return f.proxy->saw("CONNECT www.tiktok.com:443"); }));
    (*plain)->close();
  });
  desktop::set_hidden_view_observer(nullptr);
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) ::unsetenv(v);
}

// The room page: a video that plays (the fixture makes its element report
// playing) and no wall phrase, else nothing is saved.
constexpr const char* kRoomPage = R"(<!doctype html><html><head><title>room</title></head><body>
<video id="v"></video><p id="wall"></p><script>
  const mode = '%MODE%';
  window.__mode = mode;
  const v = document.getElementById('v');
  if (mode !== 'paused') {
    Object.defineProperty(v, 'paused', {get: () => false});
    Object.defineProperty(v, 'readyState', {get: () => 4});
    Object.defineProperty(v, 'currentTime', {get: () => 12.5});
  }
  if (mode === 'wall') document.getElementById('wall').textContent = 'Please LOG IN To Watch this LIVE';
  if (mode === 'slider') document.getElementById('wall').textContent = '请拖动滑块完成验证';
</script></body></html>)";

TEST(TikTokWindowPaths, ARoomSourceSavesOnlyFromAPlayingPageWithoutAWall) {
  PLUMACAST_REQUIRE_DISPLAY();
  // Before the fixture's server, so a late request still finds them.
  std::mutex mode_mutex;
  std::string mode = "wall";
  Fixture f;
  ASSERT_TRUE(f.sites.ok());
  f.sites.route("www.tiktok.com/@host/live", [&](const httplib::Request&, httplib::Response& res) {
    std::string page = kRoomPage;
    std::lock_guard lock(mode_mutex);
    page.replace(page.find("%MODE%"), 6, mode);
    res.headers.emplace("Set-Cookie", "sessionid=abc; Domain=.tiktok.com; Path=/; Secure");
    res.set_content(page, "text/html; charset=utf-8");
  });
  auto made = desktop::testing::open_login_core(f.data.path(), f.proxy->address());
  ASSERT_TRUE(made) << made.error().message;
  os::FakeClock clock;  // the confirmation task waits; the test checks by hand
  made->core->use_clock(clock);
  use_clock(clock);
  desktop::testing::LoginWindowsOnDisplay windows(f.sites.ca_file(), kHosts);
  shared().state = {};
  const auto record = f.data.path() / "tiktok-login.dat";

  desktop::testing::with_loop([&] {
    auto opened = open_login(made->core, true, std::string(" https://www.tiktok.com/@HOST/live "));
    ASSERT_TRUE(opened) << opened.error().message;
    auto window = logins::find(kWindowLabel);
    ASSERT_TRUE(window);
    struct Row {
      const char* mode;
      bool saves;
    };
    for (const Row& row :
         {Row{"wall", false}, Row{"slider", false}, Row{"paused", false}, Row{"playing", true}}) {
      SCOPED_TRACE(row.mode);
      {
        std::lock_guard lock(mode_mutex);
        mode = row.mode;
      }
      ASSERT_TRUE(window->navigate(kRoom));
      ASSERT_TRUE(eventually([&] {
        return says(*window,
                    std::string("document.readyState === 'complete' && window.__mode === '") +
                        row.mode + "'");
      }));
      auto checked = check_login(*made->core);
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(std::filesystem::exists(record), row.saves);
      EXPECT_EQ(checked->status, row.saves ? "ready" : "checking");
    }
    EXPECT_TRUE(eventually([] { return logins::find(kWindowLabel) == nullptr; }));
    ASSERT_TRUE(logout(*made->core));
  });
  // End the confirmation task before its clock goes.
  shared().state = {};
  for (int i = 0; i < 50 && !core::background_tasks().wait_idle_for(200ms); ++i) clock.advance(3s);
}

TEST(TikTokWindowPaths, AWindowWithMoreThan256CookiesSavesNothing) {
  PLUMACAST_REQUIRE_DISPLAY();
  std::atomic<int> count{256};  // outlives the fixture's server
  Fixture f;
  ASSERT_TRUE(f.sites.ok());
  f.sites.route("www.tiktok.com/login", [&](const httplib::Request&, httplib::Response& res) {
    const int n = count.load();
    for (int i = 0; i < n; ++i)
      res.headers.emplace("Set-Cookie",
                          "c" + std::to_string(i) + "=v; Domain=.tiktok.com; Path=/; Secure");
    res.set_content("<!doctype html><title>many</title>", "text/html");
  });
  auto made = desktop::testing::open_login_core(f.data.path(), f.proxy->address());
  ASSERT_TRUE(made) << made.error().message;
  desktop::testing::LoginWindowsOnDisplay windows(f.sites.ca_file(), kHosts);
  shared().state = {};

  desktop::testing::with_loop([&] {
    auto window = open_window(*made->app, f.proxy->address(), "https://www.tiktok.com/login");
    ASSERT_TRUE(window) << window.error().message;
    std::size_t read = 0;
    ASSERT_TRUE(eventually([&] {
      auto cookies = read_window_cookies(**window);
      read = cookies ? cookies->size() : 0;
      return read == 256;
    })) << read;
    // One more cookie from the site: the read refuses the whole jar.
    count = 257;
    ASSERT_TRUE((*window)->navigate("https://www.tiktok.com/login"));
    std::string error;
    ASSERT_TRUE(eventually([&] {
      auto cookies = read_window_cookies(**window);
      error = cookies ? "" : cookies.error().message;
      return !cookies;
    }));
    EXPECT_EQ(error, "TK 会话数量超过安全上限");
    EXPECT_FALSE(std::filesystem::exists(f.data.path() / "tiktok-login.dat"));
    (void)(*window)->close();
  });
}

TEST(TikTokWindowPaths, ALogOutLeavesNoLocalStorageWhileOtherFoldersKeepTheirs) {
  PLUMACAST_REQUIRE_DISPLAY();
  Fixture f;
  ASSERT_TRUE(f.sites.ok());
  f.sites.answer("www.tiktok.com/login",
                 "<!doctype html><title>ls</title><script>if (location.hash === '#set') "
                 "localStorage.setItem('k', 'v');</script>",
                 200, "text/html");
  auto made = desktop::testing::open_login_core(f.data.path(), f.proxy->address());
  ASSERT_TRUE(made) << made.error().message;
  desktop::testing::LoginWindowsOnDisplay windows(f.sites.ca_file(), kHosts);
  shared().state = {};
  auto host = logins::host();

  desktop::testing::with_loop([&] {
    // The same site in the TikTok folder and in another login folder.
    auto other_spec = [&] {
      resolve::LoginWindowSpec spec;
      spec.label = "other-login";
      spec.data_dir = f.data.path() / "other-profile";
      spec.first_uri = "https://www.tiktok.com/login#set";
      spec.proxy = f.proxy->address();
      spec.allow_navigation = [](std::string_view) { return true; };
      return spec;
    };
    const std::string stored = "localStorage.getItem('k') === 'v'";
    auto other = host->open(other_spec());
    ASSERT_TRUE(other) << other.error().message;
    auto window = open_window(*made->app, f.proxy->address(), "https://www.tiktok.com/login#set");
    ASSERT_TRUE(window) << window.error().message;
    ASSERT_TRUE(eventually([&] { return says(**window, stored) && says(**other, stored); }));
    ASSERT_TRUE((*other)->close());

    auto out = logout(*made->core);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "logged_out");
    EXPECT_EQ(logins::find(kWindowLabel), nullptr);

    // Fresh views: none in the TikTok folder, the other folder's still there.
    auto fresh = open_window(*made->app, f.proxy->address(), "https://www.tiktok.com/login");
    ASSERT_TRUE(fresh) << fresh.error().message;
    ASSERT_TRUE(eventually([&] { return says(**fresh, "document.title === 'ls'"); }));
    EXPECT_TRUE(says(**fresh, "localStorage.getItem('k') === null"));
    auto spec = other_spec();
    spec.first_uri = "https://www.tiktok.com/login";
    auto again = host->open(spec);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(eventually([&] { return says(**again, "document.title === 'ls'"); }));
    EXPECT_TRUE(says(**again, stored));
    (void)(*fresh)->close();
    (void)(*again)->close();
  });
}

}  // namespace
}  // namespace plumacast::logins::tiktok
