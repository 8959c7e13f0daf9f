// A login window whose page cannot be reached shows our own page in
// Chinese naming the site (not the engine's English error page), and the
// Douyin login check on such a page ends at once with "unknown" instead of
// "checking" for ever. The unreachable pages are loopback ports nobody
// listens on, directly or as the window's proxy.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../support/temp_dir.hpp"
#include "gtk_fixture.hpp"
#include "login_window_fixture.hpp"
#include "plumacast/product/login_window.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

// A loopback port that was free a moment ago: nothing answers there.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The page's heading once it is there, within `limit`.
std::string heading(resolve::LoginWindow& window, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = window.evaluate_json(
        "JSON.stringify(document.readyState === 'complete' && "
        "document.documentElement.hasAttribute('data-plumacast-load-failed') ? "
        "document.querySelector('h1').textContent : '')");
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(100ms);
  }
}

// With PLUMACAST_SCREENSHOT_DIR set, the window shown on the screen is kept
// as a picture (for people to look at; nothing is checked).
void screenshot(resolve::LoginWindow& window, const std::string& name) {
  const char* dir = std::getenv("PLUMACAST_SCREENSHOT_DIR");
  if (!dir) return;
  (void)window.show();
  std::this_thread::sleep_for(1s);  // drawn by then on a quiet machine
  (void)command_output("import -window root '" + std::string(dir) + "/" + name + ".png'");
}

TEST(LoginPages, AnUnreachablePageSaysSoInChineseNamingTheSite) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TempDir dir("plumacast-login-pages");
  with_loop([&] {
    logins::set_host(desktop::login_window_host());
    const int port = closed_port();
    ASSERT_GT(port, 0);
    struct Case {
      const char* site_name;
      std::string uri, proxy;
      const char* want;
    };
    const std::string direct = "http://127.0.0.1:" + std::to_string(port) + "/login";
    const Case cases[] = {
        {"TikTok", direct, "", "无法连接 TikTok，请检查网络或代理设置"},
        // Through a proxy that does not answer: the site is never looked up.
        {"快手", "https://passport.kuaishou.com/", "http://127.0.0.1:" + std::to_string(port),
         "无法连接快手，请检查网络或代理设置"},
        {"", direct, "", "无法连接 127.0.0.1，请检查网络或代理设置"},
    };
    for (const auto& c : cases) {
      resolve::LoginWindowSpec spec;
      spec.label = "login-page-check";
      spec.title = "登录";
      spec.data_dir = dir.path() / "profile";
      spec.first_uri = c.uri;
      spec.proxy = c.proxy;
      spec.site_name = c.site_name;
      spec.allow_navigation = [uri = c.uri](std::string_view to) { return to == uri; };
      auto window = logins::host()->open(spec);
      ASSERT_TRUE(window) << window.error().message;
      EXPECT_EQ(heading(**window, 30s), c.want) << c.uri;
      // The failed address stays the window's, so a retry goes there.
      auto uri = (*window)->current_uri();
      ASSERT_TRUE(uri);
      EXPECT_EQ(*uri, c.uri);
      if (std::string(c.site_name) == "TikTok") screenshot(**window, "login-page-unreachable");
      // Nothing of the engine's own page.
      EXPECT_TRUE(says(**window, "!document.body.innerText.includes('Error')"));
      ASSERT_TRUE((*window)->close());
    }
    logins::set_host(nullptr);
  });
}

TEST(LoginPages, TheDouyinCheckOfAnUnreachablePageEndsUnknown) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TempDir dir("plumacast-login-pages");
  auto opened = open_login_core(dir.path(), "http://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_TRUE(opened) << opened.error().message;
  auto core = opened->core;
  with_loop([&] {
    logins::set_host(desktop::login_window_host());
    // One check reads the page for about three seconds; a machine too busy
    // to load even the failure page by then is asked again, as a user would.
    auto status = product::probe_douyin_login(core, true);
    for (int i = 0; i < 4 && status && status->status == "checking"; ++i)
      status = product::probe_douyin_login(core, true);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->status, "unreachable");
    EXPECT_EQ(status->label, "无法连接");
    EXPECT_EQ(status->message, "无法连接抖音，登录状态未知");
    {
      auto db = core->store.lock();
      auto word = store::get_app_state(*db, "douyin_login_status");
      ASSERT_TRUE(word && *word);
      EXPECT_EQ(**word, "unreachable");
    }
    if (auto window = logins::find(product::kLoginWindowLabel)) {
      EXPECT_EQ(heading(*window, 10s), "无法连接抖音，请检查网络或代理设置");
      (void)window->close();
    }
    logins::set_host(nullptr);
  });
}

}  // namespace
}  // namespace plumacast
