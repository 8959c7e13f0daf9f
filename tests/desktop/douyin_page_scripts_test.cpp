// The Douyin share-page and profile-probe scripts in real hidden windows:
// hand-made pages are served under the Douyin hosts by a loopback TLS
// server, reached through a loopback CONNECT proxy.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <thread>

#include "hidden_window_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/probe_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/douyin/probe.hpp"
#include "plumacast/sites/douyin/share_page.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// Serves hand-made pages and checks what two callers make of them: the lookup that turns a share
// link into a profile address, and the probe that reads a streamer's state from a profile page.
// Each test first registers its answers with the server, then runs its body through with_loop, so
// the window calls come from a worker while the test thread turns the GTK loop. The probes of one
// test share a string that receives the latest reason. Both bodies end by checking that no hidden
// window is left.
const std::vector<std::string> kHosts = {"www.douyin.com", "v.douyin.com"};

// A landing page: a live-room link first, the profile only as escaped JSON.
constexpr const char* kSharePage = R"(<!doctype html><html><head><title>分享</title></head><body>
<a href="https://live.douyin.com/555#x">直播间</a>
<a href="https://www.douyin.com/video/1">视频</a>
<script>var data = "{\"url\":\"https:\/\/www.douyin.com\/user\/SEC_1?from=share\"}";</script>
</body></html>)";

// Holds no link and no data, only the notice, so the notice text is the one thing that can end the
// wait early.
constexpr const char* kExpiredPage =
    R"(<!doctype html><html><head><title>抖音</title></head><body><p>链接已失效</p></body></html>)";

// The streamer's data in a JSON script and in a server-component push split
// in two; another streamer's live room beside it does not count.
constexpr const char* kLiveProfile = R"(<!doctype html><html><head>
<title>小明的抖音 - 抖音</title><meta property="og:title" content="小明的抖音 - 抖音">
<meta property="og:image" content="https://p3.douyinpic.com/m.jpg"></head><body>
<p>抖音号：xm_01</p><p>12 关注 3 粉丝</p>
<script type="application/json">{"user":{"sec_uid":"SEC_1","live_status":1,"web_rid":"777"},
 "other":{"owner":{"sec_uid":"OTHER","web_rid":"999"},"status":2,"id_str":"1"}}</script>
<script>self.__next_f = self.__next_f || [];
self.__next_f.push([1, "{\"owner\":{\"sec_uid\":\"SEC_1\"},\"status\":2,"]);
self.__next_f.push([1, "\"id_str\":\"7300000000000000001\",\"web_rid\":\"777\"}"]);</script>
</body></html>)";

// Says outright that the user does not exist, which must end the probe with an error instead of
// another reading.
constexpr const char* kMissingProfile =
    R"(<!doctype html><html><head><title>抖音</title></head><body><p>用户不存在</p></body></html>)";

// Has neither account data nor a notice, so no reading settles the matter and the probe runs until
// its time or its readings are used up.
constexpr const char* kBareProfile =
    R"(<!doctype html><html><head><title>抖音</title></head><body><p>加载中</p></body></html>)";

class DouyinPages : public desktop::testing::HiddenWindowSitesTest<> {
 protected:
  DouyinPages() : HiddenWindowSitesTest(kHosts, "plumacast-douyin-pages") {}

  // The probe of one profile page in its own window, closed afterwards.
  std::optional<sites::douyin::Outcome> probe(const std::string& address, std::string& latest,
                                              std::chrono::milliseconds limit) {
    auto u = resolve::url::Url::parse(address);
    EXPECT_TRUE(u);
    // The window gets the loopback proxy's address, which is what brings the real Douyin host name
    // to the local server.
    auto window = resolve::douyin_webview_window(host_, *u, sites::douyin::kDouyinProbeTitle,
                                                 proxy_->address());
    EXPECT_TRUE(window) << window.error().message;
    // ASSERT macros cannot be used in a function that returns a value, hence the EXPECT above and
    // this return. The failure is already recorded, so a caller that accepts an empty result still
    // ends in a failed test.
    if (!window) return std::nullopt;
    // The lambda keeps its own copy of the window pointer, so closing does not depend on the local
    // variable. The guard is set before the probe starts, so that each way out of it closes the
    // window.
    resolve::ProbeWindowGuard guard([w = *window] { w->close(); });
    // The deadline is a point in time taken after the window was opened, so opening does not eat
    // into the limit. The name passed here differs from the one in the live page, so a result of
    // 小明 can only have come from the page.
    return sites::douyin::douyin_profile_probe(**window, "房间", latest,
                                               os::real_clock().now() + limit);
  }
};

TEST_F(DouyinPages, SharePageScriptFindsTheProfileAndSeesAnExpiredLink) {
  sites_.answer("v.douyin.com/s1/", kSharePage, 200, "text/html; charset=utf-8");
  sites_.answer("v.douyin.com/old/", kExpiredPage, 200, "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    auto found = sites::douyin::douyin_share_page_address(host_, "https://v.douyin.com/s1/",
                                                          proxy_->address());
    ASSERT_TRUE(found) << found.error().message;
    // The page's address has escaped slashes and ends in ?from=share; the result has plain slashes
    // and no query. The live-room and video links that stand earlier in the page must not be taken
    // instead.
    EXPECT_EQ(*found, "https://www.douyin.com/user/SEC_1");
    // Shows that the page was fetched through the proxy and not from the real host.
    EXPECT_TRUE(proxy_->saw("CONNECT v.douyin.com:443"));

    const auto t0 = std::chrono::steady_clock::now();
    auto expired = sites::douyin::douyin_share_page_address(host_, "https://v.douyin.com/old/",
                                                            proxy_->address());
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message, "抖音分享链接已经失效");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "an expired link ends the wait";

    // This host has no answer on the server; the expected error is about the domain itself, not
    // about a page that failed to load.
    auto foreign = sites::douyin::douyin_share_page_address(host_, "https://evil.example/s/",
                                                            proxy_->address());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "抖音分享链接域名无效");
    // A window may still be going away on the loop's thread when the call returns; the pause keeps
    // that from being counted as a window left open.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
}

TEST_F(DouyinPages, ProbeScriptReadsOnlyTheStreamersOwnState) {
  sites_.answer("www.douyin.com/user/SEC_1", kLiveProfile, 200, "text/html; charset=utf-8");
  sites_.answer("www.douyin.com/user/GONE", kMissingProfile, 200, "text/html; charset=utf-8");
  sites_.answer("www.douyin.com/user/BARE", kBareProfile, 200, "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    std::string latest(sites::douyin::kProbeNotReadyText);
    auto live = probe("https://www.douyin.com/user/SEC_1", latest, 15s);
    ASSERT_TRUE(live);
    // The result has two layers: the outer optional says that the probe came to an end, the inner
    // one whether it read the streamer or failed with an error.
    ASSERT_TRUE(*live) << live->error().message;
    EXPECT_TRUE((*live)->live);
    // 777 belongs to SEC_1; taking 999 would mean that the other streamer's room was read.
    EXPECT_EQ((*live)->live_page_url, "https://live.douyin.com/777");
    // SEC_1's id_str stands only in the second push while its sec_uid is in the first, so the
    // pieces must be joined before the id can be tied to the streamer.
    EXPECT_EQ((*live)->live_session_id, "douyin:7300000000000000001");
    // No name field exists in the page's data: the name is the title 小明的抖音 - 抖音 without its
    // suffix.
    EXPECT_EQ((*live)->room_name, "小明");
    EXPECT_EQ((*live)->avatar_url, "https://p3.douyinpic.com/m.jpg");
    EXPECT_EQ((*live)->account_id, "SEC_1");

    const auto t0 = std::chrono::steady_clock::now();
    auto missing = probe("https://www.douyin.com/user/GONE", latest, 15s);
    ASSERT_TRUE(missing);
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->error().message, "抖音主播不存在或主页已经失效");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "a missing streamer ends the probe";

    // A page that never shows the streamer: the check's 15 s limit ends the
    // probe and the slot tells the last reason.
    latest = sites::douyin::kProbeNotReadyText;
    const auto t1 = std::chrono::steady_clock::now();
    // An empty result is allowed here: it means that the time limit ended the probe, and then only
    // the string tells why.
    auto bare = probe("https://www.douyin.com/user/BARE", latest, 15s);
    // Thirty evaluations with their 29 pauses may just end first: then the
    // probe fails with the same last reason.
    if (bare) {
      ASSERT_FALSE(*bare);
      EXPECT_EQ(bare->error().message, latest);
    }
    // 29 pauses of half a second make 14.5 s, the shorter of the two possible endings, so this
    // bound holds for both.
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 14500ms);
    EXPECT_EQ(latest, "抖音主页尚未返回完整主播信息，稍后将自动重试");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
}

}  // namespace
}  // namespace plumacast
