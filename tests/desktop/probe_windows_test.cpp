// The hidden probe windows of the live checks, on the real WebKitGTK: pages
// come from a loopback TLS server under the platforms' host names, reached
// only through a loopback CONNECT proxy that logs every request.

#include "plumacast/resolve/probe_windows.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "../support/connect_proxy.hpp"
#include "../support/gate.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "webkit_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"www.douyin.com", "live.douyin.com", "live.kuaishou.com",
                                         "elsewhere.test"};

using TestHost = desktop::testing::HiddenWindowHost;

// The fixture's certificate is trusted by this view only, for these hosts.
void trust(resolve::HiddenWindow& window, const std::string& cert_file) {
  auto view = desktop::hidden_window_view(window);
  ASSERT_TRUE(view);
  auto done = desktop::call(
      [&] { return desktop::testing::allow_fixture_certificate(view, cert_file, kHosts); }, 5s);
  ASSERT_TRUE(done && *done);
}

std::string shell_sha256(const std::string& text) {
  std::string cmd = "printf '%s' '" + text + "' | sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, 64);
}

// Polls a script until it answers true, for at most `limit`.
bool page_says(resolve::HiddenWindow& w, const std::string& script,
               std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto v = w.evaluate_json(script);
    if (v && v->is_boolean() && v->get<bool>()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

constexpr const char* kMediaPage = R"(<!doctype html><html><head><title>fixture</title></head><body>
<video id="v1" src="/none.mp4"></video><audio id="a1" src="/none.mp3"></audio>
<script>
  document.getElementById('v1').volume = 1;
  setTimeout(function () {
    var late = document.createElement('video');
    late.id = 'late';
    document.body.appendChild(late);
    late.muted = false;
  }, 300);
</script></body></html>)";

constexpr const char* kAllMuted = R"((function () {
  var items = document.querySelectorAll('video, audio');
  if (!document.getElementById('late')) return false;
  for (var i = 0; i < items.length; i++) {
    if (!items[i].muted || items[i].volume !== 0) return false;
  }
  return items.length === 3;
})())";

TEST(ProbeWindows, DouyinWindowIsMutedFilteredAndProxied) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("www.douyin.com/user/fixture", kMediaPage, 200, "text/html");
  sites.answer("elsewhere.test/away", "<p>away</p>", 200, "text/html");
  sites.answer("www.douyin.com/popup", "<p>popup</p>", 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-probe");
  TestHost host(data.path());
  desktop::testing::with_loop([&] {
    const std::string padded = " " + proxy.address() + " ";
    auto first = resolve::url::Url::parse("https://www.douyin.com/user/fixture");
    ASSERT_TRUE(first);
    auto one = resolve::douyin_webview_window(host, *first, "泰萨直播录屏 · 抖音主页检测", padded);
    ASSERT_TRUE(one) << one.error().message;
    const std::regex label("douyin-resolver-[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match((*one)->label(), label)) << (*one)->label();
    EXPECT_EQ(desktop::hidden_window_labels(), std::vector<std::string>{(*one)->label()});

    // The folder is named by the SHA-256 of the trimmed proxy text.
    const auto folder = data.path() / "douyin-webview-profile" / shell_sha256(proxy.address());
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    trust(**one, sites.ca_file());
    ASSERT_TRUE((*one)->navigate(first->serialize(), 60s));
    EXPECT_TRUE(proxy.saw("CONNECT www.douyin.com:443"));
    EXPECT_TRUE(page_says(**one, "document.title === 'fixture'"));
    // Every element, the one added later too, reads muted with volume 0.
    EXPECT_TRUE(page_says(**one, kAllMuted)) << "media left audible";

    // Another host and new windows never get a request out.
    auto opened = (*one)->evaluate_json(
        "JSON.stringify({w: String(window.open('https://www.douyin.com/popup'))})");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->dump(), R"({"w":"null"})");
    (void)(*one)->evaluate_json("location.href = 'https://elsewhere.test/away'; true");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(proxy.saw("elsewhere.test"));
    EXPECT_EQ((*one)->current_uri(), first->serialize());
    for (const auto& r : sites.log()) EXPECT_NE(r.path, "/popup");

    (*one)->close();
    // A second window (one folder at a time) gets its own label.
    auto two = resolve::douyin_webview_window(host, *first, "t", proxy.address());
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_NE((*two)->label(), (*one)->label());
    (*two)->close();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());

    // A blank proxy uses the folder itself; a proxy with credentials opens
    // no window at all.
    auto blank = resolve::douyin_webview_window(host, *first, "t", "  ");
    ASSERT_TRUE(blank) << blank.error().message;
    (*blank)->close();
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "douyin-webview-profile"));
    auto secret = resolve::douyin_webview_window(host, *first, "t", "http://u:s3cret@127.0.0.1:9");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message,
              "抖音主页辅助检测需要不含用户名密码的 HTTP 或 SOCKS5 代理，请检查代理设置");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
}

// A window sent to its page while its first load is still under way ends on
// that page: the navigation answers only once the page itself has loaded,
// and a first page that never answers is left for the next one.
TEST(ProbeWindows, NavigationEndsOnItsOwnPage) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  const std::string page = "https://www.douyin.com/user/fixture";
  sites.answer("www.douyin.com/user/fixture", "<title>fixture</title><p>page</p>", 200,
               "text/html");
  auto gate = test_support::Gate::make();
  sites.route("live.douyin.com/hangs", [gate](const httplib::Request&, httplib::Response& res) {
    gate->pass(60s);
    res.set_content("<p>late</p>", "text/html");
  });
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-navigate");
  desktop::testing::trust_in_hidden_windows(sites.ca_file(), kHosts);
  const auto open = [&](const std::string& first, int n) {
    resolve::HiddenWindowSpec spec;
    spec.label = "navigate-" + std::to_string(n);
    spec.data_dir = data.path() / std::to_string(n);
    spec.first_uri = first;
    spec.proxy = proxy.address();
    return desktop::open_hidden_window(spec);
  };
  // The page is there, loaded, when its navigation answers.
  const auto goes_to_page = [&](resolve::HiddenWindow& w) {
    auto loaded = w.navigate(page, 60s);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(w.current_uri(), page);
    auto title = w.evaluate_json("JSON.stringify(document.title)");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, "fixture");
  };
  desktop::testing::with_loop([&] {
    // The engine's end of the blank first load came after the page was
    // asked for; now and then it also dropped the page.
    for (int n = 0; n < 4; ++n) {
      auto w = open("about:blank", n);
      ASSERT_TRUE(w) << w.error().message;
      goes_to_page(**w);
      (*w)->close();
    }
    auto w = open("https://live.douyin.com/hangs", 9);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE(desktop::testing::eventually([&] {
      for (const auto& r : sites.log())
        if (r.path == "/hangs") return true;
      return false;
    }));
    goes_to_page(**w);
    (*w)->close();
  });
  gate->open();
  desktop::set_hidden_view_observer(nullptr);
}

TEST(ProbeWindows, KuaishouProbeRunsItsCheckAndAlwaysCloses) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("live.kuaishou.com/u/abc", "<!doctype html><title>ks-room</title><p>x</p>", 200,
               "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-probe");
  TestHost host(data.path());
  desktop::testing::with_loop([&] {
    // Addresses off Kuaishou's https sites fail before any folder exists.
    for (const char* bad : {"http://live.kuaishou.com/u/abc", "https://elsewhere.test/u/abc"}) {
      auto r = resolve::kuaishou_webview_probe(
          std::nullopt, host, bad,
          [](resolve::HiddenWindow&, std::stop_token) {
            return base::Result<model::ResolveResult>(model::ResolveResult{});
          },
          proxy.address());
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().message, "快手直播间地址不在允许域名内") << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(data.path() / "kuaishou-webview-profile"));

    const std::string page = "https://live.kuaishou.com/u/abc";
    std::string seen_label;
    auto ok = resolve::kuaishou_webview_probe(
        std::nullopt, host, page,
        [&](resolve::HiddenWindow& w, std::stop_token) -> base::Result<model::ResolveResult> {
          seen_label = w.label();
          trust(w, sites.ca_file());
          if (auto st = w.navigate(page, 60s); !st) return base::fail(st.error());
          auto title = w.evaluate_json("JSON.stringify({t: document.title})");
          if (!title) return base::fail(title.error());
          model::ResolveResult result;
          result.room_name = title->value("t", "");
          return result;
        },
        proxy.address());
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->room_name, "ks-room");
    EXPECT_TRUE(std::regex_match(seen_label, std::regex("kuaishou-resolver-[0-9a-f]{32}")));
    EXPECT_TRUE(proxy.saw("CONNECT live.kuaishou.com:443"));
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "kuaishou-webview-profile"));

    // A check that never answers ends at 20 s with the time-out text.
    const auto start = std::chrono::steady_clock::now();
    auto late = resolve::kuaishou_webview_probe(
        data.path() / "session", host, page,
        [](resolve::HiddenWindow& w, std::stop_token stop) -> base::Result<model::ResolveResult> {
          while (!stop.stop_requested()) {
            (void)w.evaluate_json("1");
            std::this_thread::sleep_for(200ms);
          }
          return base::fail("stopped");
        },
        "");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "快手浏览器检测连接超时，将继续重试");
    EXPECT_GE(took, 19s);
    EXPECT_LT(took, 30s);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());

    // A stop request ends the wait at once.
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(500ms);
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = resolve::kuaishou_webview_probe(
        std::nullopt, host, page,
        [](resolve::HiddenWindow&, std::stop_token s) -> base::Result<model::ResolveResult> {
          while (!s.stop_requested()) std::this_thread::sleep_for(50ms);
          return base::fail("stopped");
        },
        "", stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "直播检测已取消");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
}

// Windows on the shared profile of a folder (the Douyin login and its
// observers) are open together and see one cookie store.
TEST(ProbeWindows, SharedProfileWindowsLiveTogetherWithOneLogin) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("live.douyin.com/7001", "<title>room</title><p>room</p>", 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-shared");
  const auto folder = data.path() / "douyin-webview-profile";
  desktop::testing::with_loop([&] {
    auto spec_for = [&](std::string label, bool shared) {
      resolve::HiddenWindowSpec spec;
      spec.label = std::move(label);
      spec.title = "t";
      spec.data_dir = folder;
      spec.folder_wait = 1s;
      spec.proxy = proxy.address();
      spec.shared_profile = shared;
      return spec;
    };
    auto one = desktop::open_hidden_window(spec_for("shared-one", true));
    ASSERT_TRUE(one) << one.error().message;
    trust(**one, sites.ca_file());
    ASSERT_TRUE((*one)->navigate("https://live.douyin.com/7001", 60s));
    ASSERT_TRUE(page_says(**one, "document.title === 'room'"));
    (void)(*one)->evaluate_json("document.cookie = 'sid=abc; path=/; max-age=3600'; true");

    const auto began = std::chrono::steady_clock::now();
    auto two = desktop::open_hidden_window(spec_for("shared-two", true));
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    trust(**two, sites.ca_file());
    ASSERT_TRUE((*two)->navigate("https://live.douyin.com/7001", 60s));
    EXPECT_TRUE(page_says(**two, "document.cookie.indexOf('sid=abc') >= 0"))
        << "the second window does not see the first one's cookie";

    (*one)->close();
    (*two)->close();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
}

}  // namespace
}  // namespace plumacast
