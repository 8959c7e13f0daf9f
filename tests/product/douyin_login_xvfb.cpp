// The Douyin login window on the real WebKitGTK: the open command shows a
// visible window on the start page, reached through the stored proxy, and
// the logout clears the profile's cookies and closes it.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "../desktop/gtk_fixture.hpp"
#include "../desktop/login_window_fixture.hpp"
#include "../store/store_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/tls_platforms.hpp"
#include "plumacast/desktop/folder_cookies.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/sealing_key.hpp"
#include "plumacast/product/login_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using desktop::testing::command_output;
using desktop::testing::eventually;
using desktop::testing::says;
using desktop::testing::sqlite;
using desktop::testing::stat_mode;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"live.douyin.com"};

constexpr const char* kHome = R"(<!doctype html><html><head><title>douyin-home</title><script>
document.cookie = "sessionid=fixture; max-age=86400; path=/; secure";
</script></head><body>直播</body></html>)";

// A loopback Douyin behind the stored proxy, trusted by the login window.
class DouyinLoginWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    PLUMACAST_REQUIRE_DISPLAY();
    ASSERT_TRUE(sites_.ok());
    auto made = desktop::testing::open_login_core(data_.path(), proxy_.address());
    ASSERT_TRUE(made) << made.error().message;
    core_ = made->core;
    windows_.emplace(sites_.ca_file(), kHosts);
  }

  std::filesystem::path db() const { return data_.path() / "plumacast.db"; }
  std::string stored_word() {
    auto lock = core_->store.lock();
    return store::get_app_state(*lock, "douyin_login_status").value().value_or("");
  }

  test_support::TlsPlatforms sites_{kHosts};
  test_support::ConnectProxy proxy_{{kHosts.begin(), kHosts.end()}, sites_.port()};
  store_test::TempDir data_{"plumacast-douyin-login"};
  std::shared_ptr<core::CoreState> core_;
  std::optional<desktop::testing::LoginWindowsOnDisplay> windows_;
};

TEST_F(DouyinLoginWindow, OpensVisibleThroughTheProxyAndTheLogoutClearsIt) {
  sites_.answer("live.douyin.com/", kHome, 200, "text/html");
  auto& core = core_;
  auto& proxy = proxy_;
  auto& data = data_;
  desktop::testing::with_loop([&] {
    auto status = show_login_window(core, false);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->label, "等待登录");
    auto window = logins::find(kLoginWindowLabel);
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
    EXPECT_FALSE(logins::find(kLoginWindowLabel));
    {
      auto lock = core->store.lock();
      EXPECT_EQ(store::get_app_state(*lock, "douyin_login_status").value(), "logged_out");
    }
    // A clean-up window on the same folder sees no cookie left.
    resolve::LoginWindowSpec spec;
    spec.label = "douyin-login-check";
    spec.data_dir = resolve::douyin_webview_folder(data.path(), proxy.address());
    spec.first_uri = "about:blank";
    spec.visible = false;
    spec.allow_navigation = [](std::string_view uri) { return uri == "about:blank"; };
    auto check = logins::host()->open(spec);
    ASSERT_TRUE(check) << check.error().message;
    auto cookies = (*check)->all_cookies(100, "too many");
    ASSERT_TRUE(cookies) << cookies.error().message;
    EXPECT_TRUE(cookies->empty());
    (void)(*check)->close();
  });
}

// Where the profile of an earlier run of the program starts from.
enum class Profile { fresh, left_world_readable };

class DouyinCookieFile : public DouyinLoginWindow, public ::testing::WithParamInterface<Profile> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    DouyinLoginWindow::SetUp();
  }
  void TearDown() override { ::umask(old_umask_); }
  std::filesystem::path folder() const {
    return resolve::douyin_webview_folder(data_.path(), proxy_.address());
  }
  // The cookie files in the folder, with their modes.
  std::string jar_modes() const {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with("cookies."))
        out += entry.path().filename().string() + " " + desktop::testing::stat_mode(entry.path());
    return out;
  }
  // The folder's sealed cookies as they open, "" when there are none.
  std::string sealed_jar() const {
    auto jar = logins::load_cookie_jar(folder() / desktop::kSealedCookieFile);
    return jar && *jar ? **jar : "";
  }
  mode_t old_umask_ = 0;
};

// The login never lies in the clear in the profile: under the usual umask
// the folder and its sealed cookie file are the user's alone, a plain store
// an earlier run left open to all is taken over and removed, and after the
// logout's clearing no cookie is kept.
TEST_P(DouyinCookieFile, IsSealedAndTheUsersAloneFromTheFirstCookieToTheLogout) {
  // No Secret Service: the sealing key is the key file's.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  os::set_sealing_key_folder(data_.path());
  desktop::set_cookie_sealing({logins::load_cookie_jar, logins::save_cookie_jar});
  const auto plain = folder() / desktop::kPlainCookieFile;
  std::string expected = "sessionid";
  if (GetParam() == Profile::left_world_readable) {
    std::filesystem::create_directories(folder());
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    EXPECT_EQ(sqlite(plain,
                     "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, "
                     "host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, isSecure "
                     "INTEGER, isHttpOnly INTEGER, sameSite INTEGER); INSERT INTO moz_cookies "
                     "VALUES (1, 'earlier', 'earlier-login', 'live.douyin.com', '/', " +
                         std::to_string(std::time(nullptr) + 3600) + ", 0, 1, 0, 0);"),
              "");
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    ASSERT_EQ(stat_mode(plain), "644\n");
    expected = "earlier sessionid";
  }
  sites_.answer("live.douyin.com/", kHome, 200, "text/html");
  desktop::testing::with_loop([&] {
    auto status = show_login_window(core_, false);
    ASSERT_TRUE(status) << status.error().message;
    auto window = logins::find(kLoginWindowLabel);
    ASSERT_TRUE(window);
    const auto names = [&] {
      auto all = window->all_cookies(100, "too many");
      std::vector<std::string> out;
      if (all)
        for (const auto& c : *all) out.push_back(c.name);
      std::sort(out.begin(), out.end());
      std::string joined;
      for (const auto& n : out) joined += (joined.empty() ? "" : " ") + n;
      return joined;
    };
    EXPECT_TRUE(eventually([&] { return names() == expected; })) << names();
    EXPECT_EQ(stat_mode(folder()), "700\n");
    // Closed, the window's session is sealed into the folder.
    ASSERT_TRUE(window->close());
    EXPECT_TRUE(eventually([&] { return sealed_jar().find("\"fixture\"") != std::string::npos; }));
    EXPECT_EQ(jar_modes(), "cookies.sealed 600\n");

    auto reopened = show_login_window(core_, false);
    ASSERT_TRUE(reopened) << reopened.error().message;
    auto out = logout_douyin(core_);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(eventually([&] { return sealed_jar().find("sessionid") == std::string::npos; }))
        << sealed_jar();
    EXPECT_EQ(stat_mode(folder()), "700\n");
    // The login watchers of both opens end with the window; none may reach
    // into the next test.
    EXPECT_TRUE(core::background_tasks().wait_idle_for(30s));
  });
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_EQ(command_output("grep -rl -e fixture -e earlier-login '" + folder().string() + "'"), "");
}

INSTANTIATE_TEST_SUITE_P(Profiles, DouyinCookieFile,
                         ::testing::Values(Profile::fresh, Profile::left_world_readable),
                         [](const auto& info) {
                           return info.param == Profile::fresh ? "Fresh" : "LeftWorldReadable";
                         });

// A page that shows the login button until its session cookie is set, then
// the live content, as Douyin's own page does around a QR-code login.
constexpr const char* kLoginPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>douyin-login</title><script>
function draw() {
  document.body.innerHTML = document.cookie.includes("sessionid=")
      ? "<div>直播 推荐 关注</div>" : "<button>登录</button>";
}
window.addEventListener("DOMContentLoaded", draw);
</script></head><body></body></html>)";

TEST_F(DouyinLoginWindow, TheWatcherSeesTheLoginOnceForEveryOpen) {
  sites_.answer("live.douyin.com/", kLoginPage, 200, "text/html");
  const auto ready_rows = [&] {
    return store_test::sqlite3_output(
        db(), "SELECT COUNT(*) FROM event_logs WHERE event='product_login_ready';");
  };
  desktop::testing::with_loop([&] {
    auto status = show_login_window(core_, false);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->label, "等待登录");
    auto window = logins::find(kLoginWindowLabel);
    ASSERT_TRUE(window);
    // Before the login the watcher reads the login button.
    EXPECT_TRUE(eventually([&] { return stored_word() == "logged_out"; }, 30s));
    EXPECT_EQ(ready_rows(), "0\n");
    // The user logs in: the page gets its session and redraws.
    EXPECT_TRUE(says(*window,
                     "document.cookie = 'sessionid=fixture; max-age=86400; path=/; secure'; "
                     "draw(); true"));
    EXPECT_TRUE(eventually([&] { return stored_word() == "logged_in"; }, 30s));
    EXPECT_TRUE(eventually([&] { return ready_rows() == "1\n"; }, 10s));

    // A second open starts a second watcher, which finds the login at once.
    auto again = show_login_window(core_, true);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(eventually([&] { return ready_rows() == "2\n"; }, 30s));
    EXPECT_EQ(stored_word(), "logged_in");
    (void)window->close();
  });
}

// The X display's own word on which login windows are mapped (an
// offscreen window has no X window at all).
std::vector<std::string> mapped_login_windows() {
  std::istringstream in(
      desktop::testing::command_output(std::string("xdotool search --onlyvisible --name '^") +
                                       std::string(kLoginWindowTitle) + "$' 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::optional<bool> listed_visible() {
  for (const auto& w : desktop::login_window_list())
    if (w.label == kLoginWindowLabel) return w.visible;
  return std::nullopt;
}

// A hidden probe cleans up only after itself: the window it had to make is
// gone afterwards, the one the user opened is still there and still theirs.
TEST_F(DouyinLoginWindow, AHiddenProbeClosesOnlyTheWindowItMade) {
  sites_.answer("live.douyin.com/", kLoginPage, 200, "text/html");
  desktop::testing::with_loop([&] {
    auto probed = probe_douyin_login(core_, false);
    ASSERT_TRUE(probed) << probed.error().message;
    // It did read the real page before closing.
    EXPECT_EQ(probed->status, "logged_out");
    EXPECT_FALSE(logins::find(kLoginWindowLabel));
    EXPECT_EQ(listed_visible(), std::nullopt);

    ASSERT_TRUE(show_login_window(core_, false));
    auto window = logins::find(kLoginWindowLabel);
    ASSERT_TRUE(window);
    for (bool show : {false, true}) {
      SCOPED_TRACE(show);
      auto again = probe_douyin_login(core_, show);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(logins::find(kLoginWindowLabel), window);
      EXPECT_EQ(window->visible().value_or(false), true);
      EXPECT_EQ(listed_visible(), true);
    }
    EXPECT_TRUE(eventually([] { return mapped_login_windows().size() == 1; }));
    (void)window->close();
  });
}

// Neither a login prompt nor content: every read says "checking", so a
// probe reads it all 8 times.
constexpr const char* kUndecidedPage =
    R"(<!doctype html><html><head><title>douyin-undecided</title></head><body></body></html>)";

// The user opens the login while a background probe is reading the page in
// the hidden window it made: the user gets that very window on the screen
// and the probe, when done, leaves it to them. The probe's pauses are on
// the fake clock, so the open lands inside the probe every time.
class DouyinLoginDuringProbe : public DouyinLoginWindow {
 protected:
  void SetUp() override {
    DouyinLoginWindow::SetUp();
    if (core_) core_->use_clock(clock_);
  }
  // The watchers sleep on this clock: move it on until they have ended.
  void settle() {
    for (int i = 0; i < 600 && !core::background_tasks().wait_idle_for(50ms); ++i)
      clock_.advance(1s);
  }

  os::FakeClock clock_;
};

TEST_F(DouyinLoginDuringProbe, TheHiddenWindowBecomesTheUsersMappedWindow) {
  sites_.answer("live.douyin.com/", kUndecidedPage, 200, "text/html");
  desktop::testing::with_loop([&] {
    std::atomic<bool> done{false};
    base::Result<model::DouyinLoginStatus> probed = base::fail(std::string("not run"));
    std::thread probe([&] {
      probed = probe_douyin_login(core_, false);
      done = true;
    });
    // The probe waits between two reads of its hidden window.
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
    auto window = logins::find(kLoginWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->visible().value_or(true), false);
    EXPECT_EQ(listed_visible(), false);
    EXPECT_TRUE(mapped_login_windows().empty());

    auto shown = show_login_window(core_, false);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(logins::find(kLoginWindowLabel), window);
    EXPECT_EQ(window->visible().value_or(false), true);
    EXPECT_EQ(listed_visible(), true);
    std::vector<std::string> ids;
    EXPECT_TRUE(eventually([&] {
      ids = mapped_login_windows();
      return ids.size() == 1;
    }));
    if (ids.size() == 1) {
      // The toplevel's size, not the offscreen view's fixed request.
      const std::string geometry =
          desktop::testing::command_output("xdotool getwindowgeometry --shell " + ids[0]);
      EXPECT_NE(geometry.find("WIDTH=1000\n"), std::string::npos) << geometry;
      EXPECT_NE(geometry.find("HEIGHT=720\n"), std::string::npos) << geometry;
    }

    for (int i = 0; i < 1000 && !done.load(); ++i)
      if (clock_.wait_for_sleepers(1, 200ms)) clock_.advance(kLoginProbePause);
    probe.join();
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ(probed->status, "checking");
    EXPECT_EQ(logins::find(kLoginWindowLabel), window);
    EXPECT_EQ(mapped_login_windows().size(), 1u);
    // Same page, same view: it still answers (a busy machine may take a
    // while to answer the first evaluation after the probe).
    EXPECT_TRUE(eventually([&] { return says(*window, "document.title === 'douyin-undecided'"); }));
    (void)window->close();
    EXPECT_TRUE(eventually([] { return mapped_login_windows().empty(); }));
    settle();
  });
}

}  // namespace
}  // namespace plumacast::product
