// The Kuaishou page check in a real hidden probe window: room pages of the
// recorded shape under live.kuaishou.com, reached through the fixture proxy.
// Waits between attempts run on a fake clock that the test moves on.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/webkit_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/kuaishou/page_probe.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"live.kuaishou.com"};

using TestHost = desktop::testing::HiddenWindowHost;

std::string room_page(const std::string& state, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>快手</title></head><body>" +
         body + "<script>window.__INITIAL_STATE__=" + state + ";</script></body></html>";
}

const std::string kLive = room_page(
    R"({"liveroom":{"playList":[{"author":{"id":"abc","name":"主播甲","avatar":"https://live.kuaishou.com/a.jpg","living":true},)"
    R"("liveStream":{"id":"sess-1","poster":"//live.kuaishou.com/p.jpg","playUrls":{"h264":{"adaptationSet":{"representation":[)"
    R"({"bitrate":1000,"url":"https://live.kuaishou.com/a_sd.flv"},{"bitrate":4000,"url":"https://live.kuaishou.com/a_hd.flv"},)"
    R"({"bitrate":9000,"url":"ftp://live.kuaishou.com/x"}]}}}}}]}})");
const std::string kOffline = room_page(
    R"({"liveroom":{"playList":[{"author":{"id":"off","name":"主播乙","avatar":"","living":false},"liveStream":{}}]}})");
const std::string kPrivate = room_page(
    R"({"liveroom":{"playList":[{"author":{"id":"pri","name":"主播丙","living":true},"liveStream":{"privateLive":true}}]}})");
const std::string kSlider = room_page(
    "{}",
    R"(<div class="captcha-box" style="width:300px;height:200px">请拖动下方滑块完成验证</div>)");

struct Probe {
  base::Result<model::ResolveResult> result = base::fail("not run");
  int attempts = 0;  // waits the loop slept through
};

// Runs the page check on `page` in a fresh probe window; the fake clock is
// moved on whenever the loop sleeps, after 100 ms of real time.
Probe run(const resolve::ResolveHost& host, const std::string& page, bool require_target,
          const std::string& target) {
  Probe out;
  os::FakeClock clock;
  std::atomic<bool> done{false};
  std::jthread mover([&] {
    while (!done) {
      if (clock.wait_for_sleepers(1, 50ms)) {
        // A little real time per attempt, so a page still loading is seen.
        std::this_thread::sleep_for(100ms);
        ++out.attempts;
        clock.advance(500ms);
      }
    }
  });
  out.result = resolve::kuaishou_webview_probe(
      std::nullopt, host, page,
      [&](resolve::HiddenWindow& w, std::stop_token stop) {
        // The first load may still run; the page check waits for it.
        return sites::kuaishou::probe_target_page(w, require_target, target, "OD", "快手主播", stop,
                                                  clock);
      },
      "");
  done = true;
  return out;
}

TEST(KuaishouPageProbe, ReadsRoomPagesAndWaitsOutOthers) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("live.kuaishou.com/u/abc", kLive, 200, "text/html");
  sites.answer("live.kuaishou.com/u/off", kOffline, 200, "text/html");
  sites.answer("live.kuaishou.com/u/pri", kPrivate, 200, "text/html");
  sites.answer("live.kuaishou.com/u/slide", kSlider, 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-ks-probe");
  TestHost host(data.path());
  desktop::set_hidden_view_observer([cert_file = sites.ca_file(),
                                     address = proxy.address()](const desktop::WebViewRef& v) {
    WebKitWebView* view = v->impl().view_ref();
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
    if (view && cert) {
      auto* context = webkit_web_view_get_context(view);
      webkit_web_context_allow_tls_certificate_for_host(context, cert, "live.kuaishou.com");
      // The probe's own proxy is empty: route it through the fixture.
      WebKitNetworkProxySettings* p = webkit_network_proxy_settings_new(address.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
          p);
      webkit_network_proxy_settings_free(p);
    }
    if (cert) g_object_unref(cert);
    if (view) g_object_unref(view);
  });
  desktop::testing::with_loop([&] {
    auto live =
        run(host, "https://live.kuaishou.com/u/abc", false, "https://live.kuaishou.com/u/abc");
    ASSERT_TRUE(live.result) << live.result.error().message;
    EXPECT_TRUE(live.result->live);
    EXPECT_EQ(live.result->stream_url, "https://live.kuaishou.com/a_hd.flv");
    EXPECT_EQ(live.result->backup_urls,
              std::vector<std::string>{"https://live.kuaishou.com/a_sd.flv"});
    EXPECT_EQ(live.result->room_name, "主播甲");
    EXPECT_EQ(live.result->cover_url, "https://live.kuaishou.com/p.jpg");

    auto offline =
        run(host, "https://live.kuaishou.com/u/off", true, "https://live.kuaishou.com/u/off");
    ASSERT_TRUE(offline.result) << offline.result.error().message;
    EXPECT_FALSE(offline.result->live);
    EXPECT_FALSE(offline.result->needs_verification);

    auto priv =
        run(host, "https://live.kuaishou.com/u/pri", false, "https://live.kuaishou.com/u/pri");
    ASSERT_TRUE(priv.result) << priv.result.error().message;
    EXPECT_TRUE(priv.result->needs_verification);

    // A slider page never answers: all 30 attempts, then its text.
    auto slider =
        run(host, "https://live.kuaishou.com/u/slide", false, "https://live.kuaishou.com/u/slide");
    ASSERT_FALSE(slider.result);
    EXPECT_NE(slider.result.error().message.find("需要手动验证"), std::string::npos)
        << slider.result.error().message;
    EXPECT_EQ(slider.attempts, 29);

    // On the verified profile another room's page is never read.
    auto other =
        run(host, "https://live.kuaishou.com/u/abc", true, "https://live.kuaishou.com/u/zzz");
    ASSERT_FALSE(other.result);
    EXPECT_EQ(other.result.error().message, sites::kuaishou::kOtherRoomText);
    EXPECT_EQ(other.attempts, 29);
    // Without that demand the same page is read.
    auto any =
        run(host, "https://live.kuaishou.com/u/abc", false, "https://live.kuaishou.com/u/zzz");
    EXPECT_TRUE(any.result);
    EXPECT_TRUE(proxy.saw("CONNECT live.kuaishou.com:443"));
  });
  desktop::set_hidden_view_observer({});
}

}  // namespace
}  // namespace plumacast
