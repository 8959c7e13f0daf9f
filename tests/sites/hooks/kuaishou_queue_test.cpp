// Four Kuaishou rooms and one Bilibili room checked at once through the
// program's own path: the installed site checks, the core's resolve permits
// and event log over a database file, real threads on the real clock, and
// one loopback TLS server answering for the Kuaishou live site and the
// Bilibili live API. The helper program and the page probe are scripted.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/kuaishou/resolver.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::sites {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSite = "live.kuaishou.com";
const std::string kApi = "api.live.bilibili.com";
// Generous: the machine may be loaded.
constexpr auto kLimit = 90s;

std::string kuaishou_page(const std::string& item) {
  return "<html><script>window.__INITIAL_STATE__ = {\"liveroom\":{\"playList\":[" + item +
         "]}};window.x=1;</script></html>";
}

model::Room room(std::string id, std::string source) {
  model::Room r;
  r.id = std::move(id);
  r.name = "房间" + r.id;
  r.source = std::move(source);
  return r;
}

struct DataFolderApp : core::AppHandle {
  explicit DataFolderApp(std::filesystem::path dir) : dir(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir; }
  std::filesystem::path dir;
};

// A flag other threads wait on, each wait with a limit.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Polls a condition that has no signal of its own (the lock's queue length).
template <class F>
bool eventually(F&& condition) {
  const auto until = Clock::now() + kLimit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class KuaishouQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hosts_.ok());
    resolve::net::test_hooks::set_transport({hosts_.connect_to(), hosts_.ca_file()});
    std::filesystem::create_directories(dir_.path() / "videos");
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<DataFolderApp>(dir_.path());
    core_ = core::new_core_state(app_, std::move(*opened));
    sites::install_site_checks(core_);

    sites::kuaishou::KuaishouChecks& checks = sites::kuaishou::process_kuaishou_checks();
    checks.channels.helper = [this](const resolve::ResolveHost&, const model::Room& r,
                                    const model::Settings&,
                                    std::stop_token) -> base::Result<model::ResolveResult> {
      {
        std::lock_guard lock(mutex_);
        helper_calls_.push_back(r.id);
      }
      helper_entered_.set();
      // The first room's check holds its turn until the Bilibili answer is
      // in, so the other three are certainly still queued meanwhile.
      if (r.id == "k1") bilibili_done_.wait(kLimit);
      return base::fail("解析器进程超时");
    };
    checks.channels.probe = [](const resolve::ResolveHost&, std::string_view,
                               const model::Settings&, const model::Room&,
                               std::stop_token) -> base::Result<model::ResolveResult> {
      return base::fail("WebView2 页面响应超时");
    };

    hosts_.route(kSite + "/", [this](const httplib::Request&, httplib::Response& res) {
      arrived("/");
      res.set_header("Set-Cookie", "did=web_1; Path=/; Domain=kuaishou.com");
      res.set_content("<html></html>", "text/html");
    });
    serve("/u/k1", 200, kuaishou_page(R"({"author":{"name":"甲","id":"k1","living":false}})"));
    serve(
        "/u/k2", 200,
        kuaishou_page(
            R"({"author":{"name":"乙","id":"k2"},"liveStream":{"id":"s2","playUrls":{"h264":{"adaptationSet":{"representation":[{"bitrate":2000,"url":"https://cdn.example/k2.flv"}]}}}}})"));
    serve("/u/k3", 429, "slow down");
    serve("/u/k4", 200, kuaishou_page(R"({"author":{"name":"丁","id":"k4","living":false}})"));

    hosts_.answer(kApi + "/room/v1/Room/room_init",
                  R"({"code":0,"data":{"room_id":5050,"live_status":1}})");
    hosts_.answer(kApi + "/room/v1/Room/get_info", R"({"data":{"title":"晚间直播"}})");
    hosts_.answer(kApi + "/live_user/v1/UserInfo/get_anchor_in_room", "{}");
    hosts_.answer(kApi + "/xlive/web-room/v2/index/getRoomPlayInfo",
                  R"({"data":{"playurl_info":{"playurl":{"stream":[{"protocol_name":"http_stream",
        "format":[{"format_name":"flv","codec":[{"codec_name":"avc","base_url":"/flv/avc.flv",
        "url_info":[{"host":"https://c1.example","extra":"?c=1"}]}]}]}]}}}})");
  }

  void TearDown() override {
    resolve::install_site_check("kuaishou", {});
    resolve::install_site_check("bilibili", {});
    sites::kuaishou::KuaishouChecks& checks = sites::kuaishou::process_kuaishou_checks();
    auto held = checks.lock.acquire({});
    checks.admission = nullptr;
    checks.channels = sites::kuaishou::default_kuaishou_channels();
    resolve::net::test_hooks::set_transport({});
  }

  void serve(const std::string& path, int status, std::string body) {
    hosts_.route(kSite + path, [this, path, status, body = std::move(body)](
                                   const httplib::Request&, httplib::Response& res) {
      arrived(path);
      res.status = status;
      res.set_content(body, "text/html");
    });
  }
  void arrived(const std::string& path) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back({Clock::now(), path});
  }
  std::vector<std::pair<Clock::time_point, std::string>> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  base::Result<model::ResolveResult> check(const model::Room& r, std::stop_token stop = {}) {
    return core::resolve_live_in_slot(*core_, *app_, r, {}, std::move(stop));
  }

  test_support::TempDir dir_{"plumacast-kuaishou-queue"};
  test_support::TlsPlatforms hosts_{{kSite, kApi}};
  std::shared_ptr<DataFolderApp> app_;
  std::shared_ptr<core::CoreState> core_;
  Signal helper_entered_, bilibili_done_;
  std::mutex mutex_;
  std::vector<std::string> helper_calls_;
  std::vector<std::pair<Clock::time_point, std::string>> arrivals_;
};

TEST_F(KuaishouQueue, BilibiliAnswersWhileKuaishouRoomsWaitTheirTurnInArrivalOrder) {
  sites::kuaishou::KuaishouChecks& checks = sites::kuaishou::process_kuaishou_checks();
  const std::vector<std::string> ids = {"k1", "k2", "k3", "k4"};
  std::vector<std::optional<base::Result<model::ResolveResult>>> results(ids.size());
  std::mutex results_mutex;
  std::condition_variable results_cv;
  std::size_t finished = 0;
  std::vector<std::jthread> runs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    runs.emplace_back([&, i] {
      auto r = check(room(ids[i], "https://live.kuaishou.com/u/" + ids[i]));
      {
        std::lock_guard lock(results_mutex);
        results[i] = std::move(r);
        ++finished;
      }
      results_cv.notify_all();
    });
    // Each room arrives after the previous one is in (or at the head of)
    // the queue, so the arrival order is known.
    if (i == 0) {
      ASSERT_TRUE(helper_entered_.wait(kLimit));
    } else {
      // A queued check that took a permit first leaves the fourth room
      // waiting for a permit instead of in the queue.
      ASSERT_TRUE(eventually([&] { return checks.lock.waiting() == i; }))
          << "room " << ids[i] << " never queued; permits left "
          << core_->resolve_permits.available();
    }
  }
  // Only the running check holds a permit.
  EXPECT_EQ(core_->resolve_permits.available(), 2u);

  std::optional<base::Result<model::ResolveResult>> bilibili;
  std::stop_source bilibili_stop;
  std::jthread bilibili_run([&] {
    bilibili = check(room("b1", "https://live.bilibili.com/777"), bilibili_stop.get_token());
    bilibili_done_.set();
  });
  const bool answered = bilibili_done_.wait(kLimit);
  if (!answered) {
    // Let everything end so the failure is reported rather than hanging.
    bilibili_stop.request_stop();
    bilibili_done_.set();
  }
  bilibili_run.join();
  ASSERT_TRUE(answered) << "the Bilibili check waited behind the Kuaishou queue";
  ASSERT_TRUE(bilibili && *bilibili) << (bilibili ? bilibili->error().message : "not run");
  EXPECT_TRUE((*bilibili)->live);
  EXPECT_EQ((*bilibili)->stream_url, "https://c1.example/flv/avc.flv?c=1");
  // Answered while the first Kuaishou room still ran and three waited.
  EXPECT_EQ(checks.lock.waiting(), 3u);
  {
    std::lock_guard lock(results_mutex);
    EXPECT_EQ(finished, 0u);
  }
  EXPECT_EQ(core_->resolve_permits.available(), 2u);

  {
    std::unique_lock lock(results_mutex);
    ASSERT_TRUE(results_cv.wait_for(lock, kLimit, [&] { return finished == ids.size(); }));
  }
  runs.clear();
  EXPECT_EQ(core_->resolve_permits.available(), 3u);

  // k1: the helper failed, the page (after the warm-up) says offline.
  ASSERT_TRUE(results[0] && *results[0]) << results[0]->error().message;
  EXPECT_FALSE((*results[0])->live);
  // k2: the page answered last, so it goes first and finds the room live.
  ASSERT_TRUE(results[1] && *results[1]) << results[1]->error().message;
  EXPECT_TRUE((*results[1])->live);
  EXPECT_EQ((*results[1])->stream_url, "https://cdn.example/k2.flv");
  // k3: the page says 429 and the other channels fail.
  ASSERT_TRUE(results[2] && !*results[2]);
  EXPECT_TRUE(results[2]->error().message.ends_with("；平台明确限频 HTTP 429"))
      << results[2]->error().message;
  // k4: refused at once by the channel cool-down, without a request.
  ASSERT_TRUE(results[3] && !*results[3]);
  EXPECT_EQ(results[3]->error().message, sites::kuaishou::kKuaishouChannelCooldownText);

  const auto seen = arrivals();
  std::vector<std::string> paths;
  for (const auto& [at, path] : seen) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/u/k1", "/u/k2", "/u/k3"}));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(helper_calls_, (std::vector<std::string>{"k1", "k3"}));
  }
  // One check at a time, the next at least 2 s after the previous ended
  // (the page request ends its check).
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[1].first - seen[0].first, 2s);
  EXPECT_GE(seen[2].first - seen[1].first, 2s);
  EXPECT_GE(seen[3].first - seen[2].first, 2s);

  // The platform cools down for Kuaishou only: a Kuaishou room is refused
  // at once, a Bilibili room still answers.
  auto refused = check(room("k1", "https://live.kuaishou.com/u/k1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, sites::kuaishou::kKuaishouChannelCooldownText);
  EXPECT_EQ(arrivals().size(), 4u);
  auto again = check(room("b1", "https://live.bilibili.com/777"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->live);

  // The data folder's event log: one "kuaishou_fetch" row per room that
  // got a status; none for the refused room or the Bilibili room.
  auto rows = [&] {
    auto lock = core_->store.lock();
    return store::recent_event_logs(*lock, 200);
  }();
  ASSERT_TRUE(rows) << rows.error().message;
  struct Row {
    std::string room, level, message;
  };
  std::vector<Row> fetch_rows;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (it->event == "kuaishou_fetch") fetch_rows.push_back({it->room_id, it->level, it->message});
  }
  ASSERT_EQ(fetch_rows.size(), 3u);
  EXPECT_EQ(fetch_rows[0].room, "k1");
  EXPECT_EQ(fetch_rows[0].level, "info");
  EXPECT_EQ(fetch_rows[0].message, "匿名获取 · 已确认未开播");
  EXPECT_EQ(fetch_rows[1].room, "k2");
  EXPECT_EQ(fetch_rows[1].message, "匿名获取 · 已取得直播源");
  EXPECT_EQ(fetch_rows[2].room, "k3");
  EXPECT_EQ(fetch_rows[2].level, "warning");
  EXPECT_TRUE(fetch_rows[2].message.ends_with("HTTP 429")) << fetch_rows[2].message;

  // The fetch-status list shows each checked room's last status.
  const auto statuses = logins::kuaishou::fetch_statuses();
  ASSERT_EQ(statuses.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"k1", "offline"}, {"k2", "live"}, {"k3", "error"}};
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].room_id, expected[i].first);
    EXPECT_EQ(statuses[i].outcome, expected[i].second) << statuses[i].room_id;
    EXPECT_EQ(statuses[i].method, "anonymous");
  }
}

}  // namespace
}  // namespace plumacast::sites
