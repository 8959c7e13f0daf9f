// The Taobao page operation in a real hidden WebKitGTK window: the live page
// and the h5 API are served under their hosts by a loopback TLS server
// reached through a CONNECT proxy; the page's mimic request SDK sends the
// detail request as a JSONP script load or as XHR, or only when asked.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/sites/taobao/page.hpp"
#include "webkit_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;
using resolve::FailureCategory;
using sites::taobao::PageOutcome;

const std::string kLiveHost = "tbzb.taobao.com";
const std::string kApiHost = "h5api.m.taobao.com";

// The mimic SDK of the live page and what each room's page does with it.
std::string live_page(const std::string& id) {
  const std::string sdk = R"JS(
let serial = 0;
const base = (o) => "https://h5api.m.taobao.com/h5/" + o.api + "/" + o.v + "/?jsv=2.7.2&appKey=" +
    o.appKey + "&data=" + encodeURIComponent(JSON.stringify(o.data));
window.lib = {mtop: {request(o) {
  window.sdkCalls = (window.sdkCalls || 0) + 1;
  return new Promise((resolve) => {
    const cb = "mtopjsonp" + (++serial);
    window[cb] = resolve;
    const s = document.createElement("script");
    s.src = base(o) + "&type=jsonp&callback=" + cb;
    document.head.appendChild(s);
  });
}}};
const detail = {api: "mtop.roomstudio.live.detail.get", v: "1.0", appKey: "71920463",
                dataType: "jsonp", data: {liveId: ")JS" +
                          id + R"JS("}};
)JS";
  std::string own;
  if (id == "12" || id == "15" || id == "20") {
    own = "window.lib.mtop.request(detail);";
  } else if (id == "13") {
    own = "const x = new XMLHttpRequest(); x.open('GET', base(detail)); x.send();";
  } else if (id == "18") {
    own = "fetch(base(detail));";
  }
  std::string body;
  if (id == "16") {
    body = R"(<div class="baxia-dialog" role="dialog"><p>请拖动滑块完成安全验证</p></div>)";
  } else if (id == "17") {
    body = R"(<form><input type="text" name="u"><input type="password" name="p"></form>)";
  } else if (id == "19") {
    return "<!doctype html><html><body><p>没有请求</p></body></html>";
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script>" + sdk + own +
         "</script></head><body>" + body + "</body></html>";
}

std::string detail_reply(const std::string& id) {
  return R"({"api":"mtop.roomstudio.live.detail.get","ret":["SUCCESS::调用成功"],"data":{"liveId":")" +
         id +
         R"(","streamStatus":"1","broadCaster":{"accountName":"主播甲"},"liveUrlList":[{"flvUrl":"https://cdn.example/)" +
         id + R"(.flv","definition":"hd"}]}})";
}

class TaobaoPageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sites_.ok());
    sites_.route(kLiveHost + "/live", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(live_page(req.get_param_value("liveId")), "text/html; charset=utf-8");
    });
    sites_.route(kApiHost + "/h5/mtop.roomstudio.live.detail.get/1.0/",
                 [](const httplib::Request& req, httplib::Response& res) {
                   const auto data =
                       nlohmann::json::parse(req.get_param_value("data"), nullptr, false);
                   const std::string id =
                       data.is_object() && data.contains("liveId") && data["liveId"].is_string()
                           ? data["liveId"].get<std::string>()
                           : "";
                   if (id == "15") {
                     res.status = 429;
                     return;
                   }
                   if (id == "20") {
                     res.status = 500;
                     return;
                   }
                   const std::string callback = req.get_param_value("callback");
                   if (callback.empty()) {
                     // The site lets its own live pages read the reply.
                     res.set_header("Access-Control-Allow-Origin", "https://tbzb.taobao.com");
                     res.set_header("Access-Control-Allow-Credentials", "true");
                     res.set_content(detail_reply(id), "application/json");
                   } else {
                     res.set_content("/**/" + callback + "(" + detail_reply(id) + ");",
                                     "application/javascript");
                   }
                 });
    desktop::testing::trust_in_hidden_windows(sites_.ca_file(), {kLiveHost, kApiHost});
  }
  void TearDown() override { desktop::set_hidden_view_observer(nullptr); }

  struct Ran {
    sites::taobao::PageOutcome outcome;
    std::chrono::steady_clock::duration took;
    std::chrono::steady_clock::time_point finished;
  };
  base::Result<resolve::HiddenWindowRef> open_window() {
    resolve::HiddenWindowSpec spec;
    spec.label = "taobao-page-test";
    spec.title = "淘宝会话检测";
    spec.data_dir = data_.path() / "profile";
    spec.proxy = proxy_.address();
    spec.allow_navigation = [](std::string_view uri) {
      const auto u = resolve::url::Url::parse(uri);
      return u && sites::taobao::is_allowed_navigation(*u);
    };
    return desktop::open_hidden_window(spec);
  }
  Ran run(
      const std::string& id, const std::function<bool()>& changed = [] { return false; }) {
    auto window = open_window();
    EXPECT_TRUE(window) << window.error().message;
    if (!window) return {FailureCategory::unknown, {}, {}};
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome =
        sites::taobao::run_page_operation(*window, "https://tbzb.taobao.com/live?liveId=" + id,
                                          changed, "OD", "默认", {}, os::real_clock(), timings_);
    const auto finished = std::chrono::steady_clock::now();
    const auto took = finished - t0;
    muted_ = false;
    if (auto view = desktop::hidden_window_view(**window)) {
      auto read = desktop::call(
          [view] {
            WebKitWebView* v = view->impl().view_ref();
            const bool m = v && webkit_web_view_get_is_muted(v);
            if (v) g_object_unref(v);
            return m;
          },
          5s);
      muted_ = read && *read;
    }
    (*window)->close();
    return {std::move(outcome), took, finished};
  }
  std::size_t api_requests(const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : sites_.log()) {
      n += r.host == kApiHost && r.query.find("%22" + id + "%22") != std::string::npos;
    }
    return n;
  }
  // The program's own SDK request names its product type; the pages' own
  // requests do not.
  std::size_t program_requests(const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : sites_.log()) {
      n += r.host == kApiHost && r.query.find("%22" + id + "%22") != std::string::npos &&
           r.query.find("productType") != std::string::npos;
    }
    return n;
  }

  test_support::TlsPlatforms sites_{{kLiveHost, kApiHost}};
  test_support::ConnectProxy proxy_{{kLiveHost, kApiHost}, sites_.port()};
  test_support::TempDir data_{"plumacast-taobao-page"};
  sites::taobao::PageTimings timings_{10s, 1500ms, 500ms, 100ms, 20000ms};
  bool muted_ = false;
};

TEST_F(TaobaoPageWindow, ThePagesOwnReplyDecides) {
  PLUMACAST_REQUIRE_DISPLAY();
  // The program's own wait before the SDK request: a page that loads slowly
  // on a busy machine must still be the one that asks (seen taking over 8 s,
  // and over 30 s with two cores shared by six tests). A page that answers
  // returns at once.
  timings_.sdk_request_after = 60s;
  timings_.deadline = 75s;
  desktop::testing::with_loop([&] {
    for (const std::string id : {"12", "13", "18"}) {
      auto ran = run(id);
      const auto* live = std::get_if<model::ResolveResult>(&ran.outcome);
      ASSERT_NE(live, nullptr) << id << " " << ran.outcome.index();
      EXPECT_TRUE(live->live) << id;
      EXPECT_EQ(live->stream_url, "https://cdn.example/" + id + ".flv") << id;
      EXPECT_EQ(live->room_name, "主播甲");
      EXPECT_EQ(live->message, "淘宝网页会话已获取直播源");
      // The network layer may send the page's request again on a busy
      // machine; what counts is that the program sent none of its own.
      EXPECT_GE(api_requests(id), 1u) << id;
      EXPECT_EQ(program_requests(id), 0u) << id << ": decided without an SDK request";
      EXPECT_TRUE(muted_);
    }
  });
}

TEST_F(TaobaoPageWindow, APageThatNeverAsksGetsOneSdkRequest) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([&] {
    auto ran = run("14");
    const auto* live = std::get_if<model::ResolveResult>(&ran.outcome);
    ASSERT_NE(live, nullptr) << ran.outcome.index();
    EXPECT_EQ(live->stream_url, "https://cdn.example/14.flv");
    EXPECT_GE(ran.took, 1500ms);
    EXPECT_EQ(api_requests("14"), 1u);
  });
}

TEST_F(TaobaoPageWindow, RefusalsAndPageStates) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([&] {
    struct Case {
      std::string id;
      FailureCategory category;
    };
    for (const Case& c :
         {Case{"15", FailureCategory::rate_limited}, Case{"16", FailureCategory::verification},
          Case{"17", FailureCategory::login}}) {
      auto ran = run(c.id);
      const auto* category = std::get_if<FailureCategory>(&ran.outcome);
      ASSERT_NE(category, nullptr) << c.id << " " << ran.outcome.index();
      EXPECT_EQ(*category, c.category) << c.id;
      // A refusal ends the check when it is read, not at the deadline; how
      // soon the page itself comes up depends on the machine.
      EXPECT_LT(ran.took, timings_.deadline) << c.id << ": ends at once";
    }
    // A server error is only reported when nothing better came in time.
    timings_.deadline = 4s;
    auto failed = run("20");
    const auto* category = std::get_if<FailureCategory>(&failed.outcome);
    ASSERT_NE(category, nullptr) << failed.outcome.index();
    EXPECT_EQ(*category, FailureCategory::network);
    EXPECT_GE(failed.took, 4s);
  });
}

TEST_F(TaobaoPageWindow, ASessionChangeEndsTheOperation) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([&] {
    std::atomic<bool> changed{false};
    std::chrono::steady_clock::time_point changed_at;
    std::jthread flip([&] {
      std::this_thread::sleep_for(1s);
      changed_at = std::chrono::steady_clock::now();
      changed = true;
    });
    auto ran = run("19", [&] { return changed.load(); });
    EXPECT_TRUE(std::holds_alternative<sites::taobao::SessionChanged>(ran.outcome))
        << ran.outcome.index();
    flip.join();
    const auto started = ran.finished - ran.took;
    EXPECT_LT(ran.finished - std::max(changed_at, started), 1s) << "the watch looks every 100 ms";
  });
}

TEST_F(TaobaoPageWindow, AnEarlyAnswerLetsTheCallerDestroyItsClock) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([&] {
    auto window = open_window();
    ASSERT_TRUE(window) << window.error().message;
    const long held = window->use_count();
    auto clock = std::make_unique<os::FakeClock>();
    // The change is seen before the page work has navigated: the worker
    // still has its navigation, its first readings and its hooks ahead.
    auto outcome = sites::taobao::run_page_operation(
        *window, "https://tbzb.taobao.com/live?liveId=19", [] { return true; }, "OD", "默认", {},
        *clock, timings_);
    EXPECT_TRUE(std::holds_alternative<sites::taobao::SessionChanged>(outcome)) << outcome.index();
    clock.reset();
    // The worker ends on its own (it lets go of the window then).
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (window->use_count() > held && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(window->use_count(), held) << "the page work never ended";
    // The window's hooks still hold the check's observer; a navigation
    // reads its time.
    EXPECT_TRUE((*window)->navigate("https://tbzb.taobao.com/live?liveId=14", 20000ms));
    (*window)->close();
  });
}

TEST_F(TaobaoPageWindow, APageReloadedBetweenItsReplyAndTheDecisionTellsNothing) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([&] {
    auto window = open_window();
    ASSERT_TRUE(window) << window.error().message;
    const long held = window->use_count();
    bool reloaded = false;
    // Once the page's reply was served, the watch waits until the page work
    // has ended with it (the worker lets go of the window), then reloads
    // the page before the decision is made.
    const auto reload_after_reply = [&] {
      if (reloaded || api_requests("12") == 0) return false;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (window->use_count() > held && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(window->use_count(), held) << "the page work never took the reply";
      reloaded = true;
      EXPECT_TRUE((*window)->navigate("https://tbzb.taobao.com/live?liveId=12", 20000ms));
      return false;
    };
    auto outcome = sites::taobao::run_page_operation(
        *window, "https://tbzb.taobao.com/live?liveId=12", reload_after_reply, "OD", "默认", {},
        os::real_clock(), timings_);
    EXPECT_TRUE(reloaded);
    const auto* category = std::get_if<FailureCategory>(&outcome);
    ASSERT_NE(category, nullptr) << outcome.index();
    EXPECT_EQ(*category, FailureCategory::parse);
    (*window)->close();
  });
}

}  // namespace
}  // namespace plumacast
