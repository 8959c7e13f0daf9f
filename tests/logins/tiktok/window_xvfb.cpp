// The TikTok login window on the real WebKitGTK: pages come from a loopback
// TLS server under the site's host names, reached only through a loopback
// CONNECT proxy that logs every request.

#include "plumacast/logins/tiktok/window.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/login_window_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/logins/tiktok/login.hpp"

namespace plumacast::logins::tiktok {
namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::says;
using desktop::testing::with_loop;

// The server answers for both names and the proxy may reach both, so a navigation that got past
// the window's filter would load and show in the logs instead of failing for want of a server.
const std::vector<std::string> kHosts = {"www.tiktok.com", "elsewhere.test"};

// The tests poll for the title to know that the page has loaded, and the link gives script
// something to click that asks for a new window.
constexpr const char* kLoginPage = R"(<!doctype html><html><head><title>tk-login</title></head>
<body><a id="blank" target="_blank" href="/popup">open</a><p>login</p></body></html>)";

// Calls the filter directly, without a window. Accepted pages need https, the site's domain or a
// subdomain in any letter case, and neither another port nor user info; about:blank passes as
// well.
TEST(TikTokWindow, NavigationFilter) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // The host has to end in the site's domain, not merely contain it: "m.TikTok.com" passes, while
  // "tiktok.com.elsewhere.test" begins with the right name and is refused. "about:srcdoc" shows
  // that the about scheme as a whole is not let through.
  const Case cases[] = {
      {"about:blank", true},
      {"https://www.tiktok.com/login", true},
      {"https://m.TikTok.com/@a/live", true},
      {"http://www.tiktok.com/login", false},
      {"https://www.tiktok.com:8443/login", false},
      {"https://u:p@www.tiktok.com/login", false},
      {"https://elsewhere.test/", false},
      {"https://tiktok.com.elsewhere.test/", false},
      {"javascript:alert(1)", false},
      {"about:srcdoc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_navigation(c.address), c.allowed) << c.address;
}

// Follows one window through loading, blocked navigation, reuse and refusal, and then clears the
// profile it leaves behind. The steps build on each other: the last part needs the cookies that
// the first page set.
TEST(TikTokWindow, WindowIsFilteredProxiedAndKeepsItsCookies) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  // The three cookies differ on purpose: sid_tt has no lifetime and is a session cookie, sessionid
  // lasts a day, and tt_csrf names no domain and so belongs to the one host. The header map keeps
  // repeated names, so all three are sent.
  sites.route("www.tiktok.com/login", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "sid_tt=s1d; Domain=.tiktok.com; Path=/; Secure");
    res.headers.emplace("Set-Cookie",
                        "sessionid=abc; Domain=.tiktok.com; Path=/; Secure; Max-Age=86400");
    res.headers.emplace("Set-Cookie", "tt_csrf=c; Path=/");
    res.set_content(kLoginPage, "text/html");
  });
  // Both pages exist, so a missing request for them means that the window never asked.
  sites.answer("www.tiktok.com/popup", "<p>popup</p>", 200, "text/html");
  sites.answer("elsewhere.test/away", "<p>away</p>", 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-tk-window");
  desktop::testing::FolderApp app(data.path());
  desktop::testing::LoginWindowsOnDisplay windows(sites.ca_file(), kHosts);
  // This state outlives a single test, so both window tests reset it before they open anything.
  shared().state = {};

  desktop::testing::with_loop([&] {
    const std::string start = "https://www.tiktok.com/login";
    // The space and the line break around the proxy address must not matter: the later call with
    // the bare address has to find this same window.
    auto window = open_window(app, " " + proxy.address() + "\n", start);
    ASSERT_TRUE(window) << window.error().message;
    EXPECT_EQ((*window)->label(), "tiktok-login");
    EXPECT_TRUE((*window)->visible().value_or(false));
    EXPECT_TRUE(eventually([&] { return proxy.saw("CONNECT www.tiktok.com:443"); }));

    // The site's cookies come back, session cookies with expires 0.
    std::vector<model::Cookie> cookies;
    // Cookies turn up some time after the page is requested. A failed read counts as "not yet",
    // and the list is replaced only by a successful one, so the failure message shows the last
    // count seen.
    ASSERT_TRUE(eventually([&] {
      auto read = read_window_cookies(**window);
      if (!read) return false;
      cookies = *read;
      return cookies.size() >= 3;
    })) << cookies.size();
    bool sid = false;
    for (const auto& c : cookies) {
      EXPECT_TRUE(is_site_host(c.domain)) << c.domain;
      if (c.name == "sid_tt") {
        sid = true;
        EXPECT_EQ(c.value, "s1d");
        EXPECT_EQ(c.expires, 0.0);
        EXPECT_TRUE(c.secure);
      }
      if (c.name == "sessionid") {
        // Max-Age=86400 becomes an end time a day ahead, so it must not read as the 0 of a session
        // cookie.
        EXPECT_GT(c.expires, 0.0);
      }
    }
    // Without this the loop would also pass if sid_tt had never come back.
    EXPECT_TRUE(sid);

    // The script below looks up the link by its id, so the page has to be there first.
    ASSERT_TRUE(eventually([&] { return says(**window, "document.title === 'tk-login'"); }));
    // New windows and navigations off the site's https hosts go nowhere.
    auto opened = (*window)->evaluate_json(
        "document.getElementById('blank').click();"
        "JSON.stringify({w: String(window.open('https://www.tiktok.com/popup'))})");
    ASSERT_TRUE(opened) << opened.error().message;
    // A blocked window.open returns null, which String() turns into the text "null".
    EXPECT_EQ(opened->dump(), R"({"w":"null"})");
    // Each address breaks a different rule: another host, plain http, and a port other than 443.
    // The script results are dropped because the logs below decide.
    for (const char* away : {"https://elsewhere.test/away", "http://www.tiktok.com/login",
                             "https://www.tiktok.com:444/login"}) {
      (void)(*window)->evaluate_json(std::string("location.href = '") + away + "'; true");
    }
    // Something that must not happen cannot be polled for, so a fixed wait gives a wrong request
    // time to reach the proxy.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(proxy.saw("elsewhere.test"));
    EXPECT_FALSE(proxy.saw("http://www.tiktok.com"));
    EXPECT_FALSE(proxy.saw("www.tiktok.com:444"));
    // The popup is on the permitted host and its path travels inside the TLS tunnel, so only the
    // server's log can show whether it was fetched.
    for (const auto& r : sites.log()) EXPECT_NE(r.path, "/popup");
    EXPECT_EQ((*window)->current_uri().value_or(""), start);

    // Opening again on the same line keeps the one window.
    auto again = open_window(app, proxy.address(), start);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->get(), window->get());

    // An https proxy, or one with credentials: the text, and no window.
    for (const char* bad : {"https://127.0.0.1:9", "http://u:p@127.0.0.1:9"}) {
      // The first address fails on its scheme, the second on its user info. Both are refused with
      // the same text, although a usable window is already open.
      auto refused = open_window(app, bad, start);
      ASSERT_FALSE(refused);
      EXPECT_EQ(
          refused.error().message,
          "TK 官方登录窗口请使用不含密码的 HTTP 代理（例如本地代理），不会自动修改软件或系统代理");
    }
    // A refusal also takes down the window opened earlier. This is polled because the closing may
    // finish after the call returns.
    EXPECT_TRUE(eventually([] { return logins::find(kWindowLabel) == nullptr; }));

    // The folder's session keeps the site's cookies (in memory, no plain
    // store on disk); clearing empties it.
    const auto profile = data.path() / "tiktok-login-profile";
    const auto names = desktop::testing::session_cookie_names(profile);
    // The line break in the searched text ties the match to the end of a listed name.
    EXPECT_NE(names.find("sessionid\n"), std::string::npos) << names;
    EXPECT_EQ(names.find("(plain"), std::string::npos) << names;
    // A hidden window on the same data folder reaches the same session. It starts on about:blank
    // so that no page of the site can set cookies again while they are being cleared.
    resolve::LoginWindowSpec spec;
    spec.label = "tiktok-login";
    spec.data_dir = data.path() / "tiktok-login-profile";
    spec.first_uri = "about:blank";
    spec.visible = false;
    spec.allow_navigation = is_allowed_navigation;
    auto cleaner = logins::host()->open(spec);
    ASSERT_TRUE(cleaner) << cleaner.error().message;
    std::promise<bool> verdict;
    auto answer = verdict.get_future();
    // The callback holds the promise by reference, so the promise must still exist when the answer
    // comes. The wait below is bounded, so a lost answer fails the test instead of hanging it.
    auto slot =
        std::make_shared<resolve::ClearOutcomeSlot>([&verdict](bool ok) { verdict.set_value(ok); });
    ASSERT_TRUE((*cleaner)->clear_profile_data(slot));
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    // The slot has to drop a second answer itself, since setting the promise twice would throw.
    EXPECT_FALSE(slot->send(false)) << "one answer only";
    (void)(*cleaner)->close();
    EXPECT_EQ(desktop::testing::session_cookie_names(profile), "");
  });
}

// One pass on the login page saves the site's valid cookies, sealed, and
// closes the window; a log-out then empties the folder's session.
TEST(TikTokWindow, OnePassSavesTheSessionAndLogOutClearsIt) {
  // Besides needing a display, the test points the session bus at a path that does not exist, so
  // saving and reading the record must work without that bus.
  PLUMACAST_REQUIRE_DISPLAY();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  // The space in the value "a b" makes that cookie invalid; the valid ones on either side show
  // that it is skipped without ending the pass.
  sites.route("www.tiktok.com/login", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "sid_tt=s1d; Domain=.tiktok.com; Path=/; Secure");
    res.headers.emplace("Set-Cookie", "bad=a b; Domain=.tiktok.com; Path=/");
    res.headers.emplace("Set-Cookie", "keep=1; Domain=.tiktok.com; Path=/; Max-Age=86400");
    res.set_content(kLoginPage, "text/html");
  });
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-tk-pass");
  auto made = desktop::testing::open_login_core(data.path(), proxy.address());
  ASSERT_TRUE(made) << made.error().message;
  auto app = made->app;
  auto core = made->core;
  // The core and the login code both get the fake clock before the login opens, so the pass waits
  // on time that the test controls.
  os::FakeClock clock;
  core->use_clock(clock);
  use_clock(clock);
  desktop::testing::LoginWindowsOnDisplay windows(sites.ca_file(), kHosts);
  shared().state = {};

  desktop::testing::with_loop([&] {
    // A short link is turned down before a login begins, which the generation still at 0 confirms.
    auto refused = open_login(core, true, std::string("https://vm.tiktok.com/ZM123/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请填写 TK 完整主页或直播地址，当前不支持手机分享短链");
    EXPECT_EQ(shared().state.generation, 0u);

    // An address of blanks only is no error; the window then opens on the login page.
    auto status = open_login(core, true, std::string("  "));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->status, "checking");
    auto window = logins::find(kWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return says(*window, "document.title === 'tk-login'"); }));
    const auto record = data.path() / "tiktok-login.dat";
    // The clock moves only once the pass is asleep on it. Moved earlier, the step could be spent
    // before the wait began, and the pass would never wake.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(3s);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    EXPECT_TRUE(eventually([] { return logins::find(kWindowLabel) == nullptr; }));
    EXPECT_EQ(logins::tiktok::status(*app, proxy.address())->status, "ready");
    auto held = shared().state.record;
    ASSERT_TRUE(held);
    std::vector<std::string> names;
    for (const auto& c : held->cookies) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"sid_tt", "keep"})) << "the invalid cookie is left";
    std::string bytes;
    {
      std::ifstream in(record, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A cookie name readable in the raw bytes would mean that the record was written unsealed.
    EXPECT_EQ(bytes.find("sid_tt"), std::string::npos);
    // The comparison is for equality, so a right for group or others fails the test just as a
    // missing owner right does.
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Logging out removes the saved record and the browser session alike, including the "keep"
    // cookie that still had a day to run.
    auto out = logout(*core);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "logged_out");
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(desktop::testing::session_cookie_names(data.path() / "tiktok-login-profile"), "");
  });
}

}  // namespace
}  // namespace plumacast::logins::tiktok
