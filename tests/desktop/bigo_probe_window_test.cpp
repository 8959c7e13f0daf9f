// The BIGO live check with its real probe window: room pages mimicking the
// site's page application are served under the BIGO hosts by a loopback TLS
// server, reached through a loopback CONNECT proxy, and each page asks the
// studio-info endpoint about its room by XMLHttpRequest or by fetch.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bigo_room_page.hpp"
#include "hidden_window_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/sites/bigo/check.hpp"
#include "plumacast/sites/bigo/fetch.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using bigo_fixture::room_page;
using bigo_fixture::studio_reply;
using desktop::testing::with_loop;

// The first host serves the room pages and the second answers the studio-info requests.
const std::vector<std::string> kHosts = {"www.bigo.tv", "ta.bigo.tv"};

// Also keeps the view of the last window it opened, and answers whether a
// window of a label is open.
class TestHost final : public desktop::testing::HiddenWindowHost {
 public:
  using desktop::testing::HiddenWindowHost::HiddenWindowHost;
  // Opens the window as usual and notes its view under the lock, because another thread may ask
  // for the view while the check is still running. A failed open leaves the earlier view in place.
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    auto w = desktop::open_hidden_window(spec);
    if (w) {
      std::lock_guard lock(mutex_);
      last_view_ = desktop::hidden_window_view(**w);
    }
    return w;
  }
  desktop::WebViewRef last_view() const {
    std::lock_guard lock(mutex_);
    return last_view_;
  }
  bool hidden_window_open(std::string_view label) const override {
    const auto labels = desktop::hidden_window_labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

 private:
  // Mutable because the window is opened through a const method.
  mutable std::mutex mutex_;
  mutable desktop::WebViewRef last_view_;
};

class BigoProbeWindow : public desktop::testing::HiddenWindowSitesTest<TestHost> {
 protected:
  BigoProbeWindow() : HiddenWindowSitesTest(kHosts, "plumacast-bigo-probe") {}
  void SetUp() override {
    HiddenWindowSitesTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this must stop here
    // before proxy_ is used.
    if (set_up_failed()) return;
    settings_.proxy = proxy_->address();
    // Holds and fetch statuses outlive a single test, so a login hold or an old status would
    // otherwise show up in the next one.
    sites::bigo::reset_holds();
    sites::bigo::reset_fetch_statuses();
    // Replies by the siteId the page asked about.
    sites_.route("ta.bigo.tv/official_website/studio/getInternalStudioInfo",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // The id comes from the form body that the page posts. A room without a
                   // prepared reply gets a 404.
                   const std::string id = req.get_param_value("siteId");
                   // The server answers on its own thread while the test thread may be adding
                   // replies.
                   std::lock_guard lock(mutex_);
                   auto it = replies_.find(id);
                   if (it == replies_.end()) {
                     res.status = 404;
                     return;
                   }
                   // The page and the studio host are different origins.
                   res.set_header("Access-Control-Allow-Origin", "https://www.bigo.tv");
                   res.status = it->second.first;
                   res.set_content(it->second.second, "application/json");
                 });
  }
  void TearDown() override {
    HiddenWindowSitesTest::TearDown();
    sites::bigo::reset_holds();
  }

  void reply(const std::string& id, int status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[id] = {status, std::move(body)};
  }
  // The room id is "room-" plus the site id, which is the key to look for in the fetch statuses:
  // "room-44444" for 44444.
  base::Result<model::ResolveResult> check(const std::string& id) {
    model::Room room;
    room.id = "room-" + id;
    room.name = "主播";
    room.source = "https://www.bigo.tv/" + id;
    return sites::bigo::check_room(host_, nullptr, room, settings_);
  }
  // Windows may close a little after the check returns, so this polls for up to 5 s of real time
  // before judging.
  void no_window_left() {
    for (int i = 0; i < 50 && !desktop::hidden_window_labels().empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  }
  // The replies name a stream on cdn.example.net; a proxy line for that host would show that a
  // page or the check had gone to fetch it.
  void only_bigo_hosts() {
    for (const auto& line : proxy_->log()) {
      EXPECT_TRUE(line.find("bigo.tv:443") != std::string::npos) << line;
    }
  }

  model::Settings settings_;
  std::mutex mutex_;
  // Keyed by siteId, holding the HTTP status and body; guarded by mutex_.
  std::map<std::string, std::pair<int, std::string>> replies_;
};

TEST_F(BigoProbeWindow, LiveAndOfflineByXhrAndFetch) {
  reply("12345", 200, bigo_fixture::studio_reply("12345", 1));
  reply("22222", 200, bigo_fixture::studio_reply("22222", 0));
  // Another room's reply says needLogin: the page asking about it first
  // must not decide this room.
  reply("999", 200, R"({"code":0,"data":{"needLogin":true}})");
  // The last argument makes the page ask about 999 and, only when that is answered, about 12345.
  // The first picks XMLHttpRequest here and fetch for the next page.
  sites_.answer("www.bigo.tv/12345", bigo_fixture::room_page(false, "12345", false, true), 200,
                "text/html; charset=utf-8");
  sites_.answer("www.bigo.tv/22222", bigo_fixture::room_page(true, "22222"), 200,
                "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    auto live = check("12345");
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_TRUE(live->live);
    EXPECT_EQ(live->stream_url, "https://cdn.example.net/live/12345.m3u8");
    EXPECT_EQ(live->message, "匿名获取 · BIGO已获取直播源");
    EXPECT_EQ(live->canonical_source, "https://www.bigo.tv/12345");
    no_window_left();

    auto offline = check("22222");
    ASSERT_TRUE(offline) << offline.error().message;
    EXPECT_FALSE(offline->live);
    EXPECT_EQ(offline->message, "匿名获取 · BIGO已确认主播未开播");
    no_window_left();
  });
  only_bigo_hosts();
  auto statuses = sites::bigo::fetch_statuses();
  // One status for each room checked; no login seam is installed, so both were fetched
  // anonymously.
  EXPECT_EQ(statuses.size(), 2u);
  for (const auto& s : statuses) EXPECT_EQ(s.method, "anonymous");
}

TEST_F(BigoProbeWindow, RateLimitAndLoginRequiredAndTheHold) {
  reply("33333", 429, "{}");
  // The reply itself would mean offline, but the page's store says a login is required, and that
  // must win.
  reply("44444", 200, bigo_fixture::studio_reply("44444", 0));
  sites_.answer("www.bigo.tv/33333", bigo_fixture::room_page(true, "33333"), 200,
                "text/html; charset=utf-8");
  sites_.answer("www.bigo.tv/44444", bigo_fixture::room_page(false, "44444", true), 200,
                "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    auto limited = check("33333");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message, "BIGO状态暂未确认：平台请求频繁，稍后再试");

    auto login = check("44444");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "BIGO需要登录：请到“登陆 → BIGO登录”完成登录后重试");
    // The windows must be gone before the page requests are counted, or a late request from the
    // first check would look like one from the second.
    no_window_left();
    // Held: answered at once, without a window or a page request.
    const auto pages_before = sites_.log().size();
    const auto t0 = std::chrono::steady_clock::now();
    auto again = check("44444");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, login.error().message);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(sites_.log().size(), pages_before);
    // A rate limit never holds the room.
    auto limited_again = check("33333");
    ASSERT_FALSE(limited_again);
    EXPECT_EQ(limited_again.error().message, limited.error().message);
  });
  for (const auto& s : sites::bigo::fetch_statuses()) {
    if (s.room_id == "room-44444") {
      // The later, held check has replaced the status of the first one. The rate-limited room
      // shows a plain error instead, as it was not held.
      EXPECT_EQ(s.outcome, "paused");
    }
    if (s.room_id == "room-33333") {
      EXPECT_EQ(s.outcome, "error");
    }
  }
}

TEST_F(BigoProbeWindow, MediaIsMutedAndNothingWithin30SecondsIsUnconfirmed) {
  // The page never asks: the check ends at its deadline, muted meanwhile.
  sites_.answer("www.bigo.tv/55555",
                R"(<!doctype html><html><body><video id="v" autoplay></video></body></html>)", 200,
                "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    std::atomic<bool> done{false};
    // Stays empty if no view was seen or the question timed out, so the comparison at the end
    // fails in those cases too.
    std::optional<bool> view_muted;
    // The check blocks its caller until the deadline, so a second thread has to look at the window
    // meanwhile. It tries for about 20 s and asks only the first view it finds.
    std::thread watcher([&] {
      for (int i = 0; i < 200 && !done; ++i) {
        std::this_thread::sleep_for(100ms);
        auto view = host_.last_view();
        if (!view) continue;
        // The view is queried through the main-thread call, with 3 s to answer; holding the view
        // by value keeps the reference valid for that time.
        auto m = desktop::call([view] { return desktop::is_muted(view); }, 3s);
        if (m) view_muted = *m;
        break;
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto quiet = check("55555");
    // The flag ends the watcher early, and the join must come before view_muted is read, since
    // that variable has no lock.
    done = true;
    watcher.join();
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().message, "BIGO状态暂未确认：官方页面尚未返回该主播的可靠直播状态");
    // One second of slack below the 30 s deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 29s);
    EXPECT_EQ(view_muted, std::optional<bool>(true));
    no_window_left();
  });
}

// The page never asks about the room, so the first check keeps the window until its 30 s deadline.
// The second starts 2 s later and would have to wait about 28 s, so it gives up after 20 s.
TEST_F(BigoProbeWindow, ASecondCheckWaitingOver20SecondsFails) {
  sites_.answer("www.bigo.tv/66666", R"(<!doctype html><html><body></body></html>)", 200,
                "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    auto first = std::async(std::launch::async, [&] { return check("66666"); });
    // Gives the first check time to take the window, so that the order of the two is certain.
    std::this_thread::sleep_for(2s);
    auto second = check("66666");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "BIGO状态暂未确认：网页连接未成功，请检查网络和 HTTP 代理");
    // Waits for the first check to run into its own deadline, so that its window can be gone by
    // the next line.
    auto r = first.get();
    EXPECT_FALSE(r);
    no_window_left();
  });
}

// A saved login: the page signed in as that account gives the result; a
// page signed in as another account marks the saved login failed and is
// not taken for the room.
TEST_F(BigoProbeWindow, ASessionPageOfAnotherAccountMarksTheLoginFailed) {
  // The seam's callbacks may run on a different thread from the test body, so the list of marks is
  // locked.
  std::mutex seam_mutex;
  std::vector<std::pair<std::uint64_t, std::string>> marked;
  sites::bigo::LoginSeam seam;
  // Every fetch gets the saved login of account me_01 with generation 7.
  seam.fetch_session = [](std::string_view) -> base::Result<sites::bigo::FetchMode> {
    return sites::bigo::FetchMode{"me_01", 7};
  };
  // The login counts as current until something has been marked failed, which imitates a saved
  // login that is dropped on its first failure.
  seam.session_is_current = [&](const sites::bigo::FetchMode& mode) {
    std::lock_guard lock(seam_mutex);
    return mode.generation == 7 && marked.empty();
  };
  seam.mark_session_failed = [&](const sites::bigo::FetchMode& mode, std::string_view text) {
    std::lock_guard lock(seam_mutex);
    marked.emplace_back(mode.generation, std::string(text));
  };
  sites::bigo::install_login_seam(seam);
  reply("77777", 200, bigo_fixture::studio_reply("77777", 1));
  reply("78787", 200, bigo_fixture::studio_reply("78787", 1));
  // The page's store shows the same account as the saved login, so its result may be used.
  sites_.answer("www.bigo.tv/77777", bigo_fixture::room_page(false, "77777", false, false, "me_01"),
                200, "text/html; charset=utf-8");
  // This page is signed in as another account. Its studio reply says live, so the check's failure
  // can come only from the account.
  sites_.answer("www.bigo.tv/78787",
                bigo_fixture::room_page(true, "78787", false, false, "someone_else"), 200,
                "text/html; charset=utf-8");
  desktop::testing::with_loop([&] {
    auto mine = check("77777");
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_TRUE(mine->live);
    EXPECT_EQ(mine->stream_url, "https://cdn.example.net/live/77777.m3u8");
    EXPECT_TRUE(mine->message.starts_with("登录会话")) << mine->message;
    no_window_left();
    {
      // The lock has its own scope because the next check calls back into the seam, which takes
      // the same mutex; holding it across that call would deadlock.
      std::lock_guard lock(seam_mutex);
      EXPECT_TRUE(marked.empty());
    }

    // The failed login is no longer current, so the check ends with the
    // changed-login text rather than any page outcome.
    auto other = check("78787");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, sites::bigo::kLoginChangedText);
    no_window_left();
  });
  // The installed seam refers to local variables of this test, so it must be removed before they
  // go. A failed assertion inside the lambda returns only from the lambda, so this line is still
  // reached.
  sites::bigo::install_login_seam({});
  std::lock_guard lock(seam_mutex);
  // Exactly one mark: the matching page left none, and the other account's page left one for
  // generation 7.
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].first, 7u);
  EXPECT_EQ(marked[0].second, sites::bigo::kSessionChangedText);
  for (const auto& s : sites::bigo::fetch_statuses()) {
    if (s.room_id == "room-77777") {
      EXPECT_EQ(s.method, "session");
    }
  }
}

}  // namespace
}  // namespace plumacast
