// The Douyin account search in its real hidden window: the search page is
// served under the Douyin host by a loopback TLS server, reached through
// the window's folder and the fixture's certificate.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <thread>

#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/douyin/search.hpp"
#include "webkit_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

using TestHost = desktop::testing::HiddenWindowHost;

// Runs three account searches one after another: one that finds its card, one that meets a login
// page and one whose id is refused. Server, proxy and certificate are set up on the test thread
// first, because the windows opened inside with_loop depend on them. The server's log and the
// proxy then show which requests the search really made.
constexpr const char* kResults = R"(<!doctype html><html><head><title>搜索</title></head><body>
<ul><li data-e2e="user"><a href="https://www.douyin.com/user/OTHER?from=search">别人</a>
<span>抖音号：someone</span></li>
<li><a href="https://www.douyin.com/user/SECabc?x=1#top"><img src="https://www.douyin.com/a.jpg">
<p>张三</p></a><p>抖音号：abc_123</p><p>12 粉丝</p></li></ul></body></html>)";

TEST(DouyinSearchWindow, FindsTheCardAndStopsAtALoginPage) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites({"www.douyin.com"});
  ASSERT_TRUE(sites.ok());
  // The double slash is part of the path the search asks for; an answer under a single slash would
  // not match it.
  sites.answer("www.douyin.com/search//abc_123", kResults, 200, "text/html; charset=utf-8");
  sites.answer("www.douyin.com/search//login_me",
               "<!doctype html><title>登录</title><p>请完成验证后继续</p>", 200,
               "text/html; charset=utf-8");
  test_support::TempDir data("plumacast-search");
  // The folder is declared before the host that uses it, so it is removed only after the host is
  // gone.
  TestHost host(data.path());
  desktop::testing::trust_in_hidden_windows(sites.ca_file(), {"www.douyin.com"});
  test_support::ConnectProxy proxy({"www.douyin.com"}, sites.port());
  desktop::testing::with_loop([&] {
    // The id is given with its label 抖音号：, yet the request checked below carries abc_123 alone.
    auto found = sites::douyin::douyin_search_account("抖音号：abc_123", host, proxy.address());
    ASSERT_TRUE(found) << found.error().message;
    // The first card has another number, so the second must win; its link loses ?x=1#top.
    EXPECT_EQ(found->canonical_source, "https://www.douyin.com/user/SECabc");
    EXPECT_EQ(found->room_name, "张三");
    EXPECT_EQ(found->avatar_url, "https://www.douyin.com/a.jpg");
    EXPECT_TRUE(proxy.saw("CONNECT www.douyin.com:443"));
    bool asked = false;
    // The page's image comes from the same host and may be logged too, so one matching entry is
    // enough.
    for (const auto& r : sites.log())
      asked |= r.path == "/search//abc_123" && r.query == "type=user";
    EXPECT_TRUE(asked);

    const auto t0 = std::chrono::steady_clock::now();
    auto login = sites::douyin::douyin_search_account("login_me", host, proxy.address());
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "抖音号查询需要登录或安全验证，请先在“商品”页面完成抖音登录");
    // A login notice must end the search early, well before a full round of readings would.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // No answer is registered for this id; the error must be the one about the id's form.
    auto bad = sites::douyin::douyin_search_account("a", host, proxy.address());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, sites::douyin::kBadAccountIdText);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
  // Runs even if an assertion above fails, since that only leaves the lambda. Clearing the
  // observer keeps this test's setup from reaching windows of later tests.
  desktop::set_hidden_view_observer(nullptr);
}

}  // namespace
}  // namespace plumacast
