// The Taobao check through its gate with the linkscout stand-in as the
// helper: the gate's pacing on a fake clock, the helper's output read as a
// Taobao answer, the fetch statuses, cancellation, and the recording
// session's wait for the gate.

#include "plumacast/sites/taobao/taobao.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../../resolve/standin.hpp"
#include "../../store/store_fixture.hpp"
#include "../../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/recorder/reconnect_wait.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::sites::taobao {
namespace {

using namespace std::chrono_literals;

const std::string kSource = "https://tbzb.taobao.com/live?liveId=12";

const std::string kPrettyLive = R"(resolving taobao room
{
    "is_live": true,
    "anchor_name": "淘宝主播甲",
    "flv_url": "https://cdn.example/live/a.flv",
    "m3u8_url": "https://cdn.example/live/a.m3u8",
    "backup_urls": [
        "https://cdn.example/live/b.flv",
        "https://cdn.example/live/c.flv"
    ],
    "message": "直播中"
}
)";
const std::string kPrettyOffline = R"({
    "is_live": false,
    "anchor_name": "淘宝主播甲",
    "message": "未开播"
}
)";

model::Room room(std::string id, std::string source = kSource) {
  model::Room r;
  r.id = std::move(id);
  r.name = "房间";
  r.source = std::move(source);
  return r;
}

model::Settings settings(std::string quality = "HD") {
  model::Settings s;
  s.quality = std::move(quality);
  return s;
}

struct NoWindows : resolve::ResolveHost {
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

// The fetch statuses a check records, and a fetch mode the test sets.
class RecordingServices : public CheckServices {
 public:
  struct Status {
    std::string room_id, method, status, message;
  };
  base::Result<FetchMode> fetch_mode(const model::Settings&) override { return mode; }
  base::Result<bool> mode_unchanged(const FetchMode&, const model::Settings&) override {
    return unchanged;
  }
  void record_fetch_status(const model::Room& r, std::string_view method, std::string_view status,
                           std::string_view message) override {
    std::lock_guard lock(mutex);
    statuses.push_back({r.id, std::string(method), std::string(status), std::string(message)});
  }
  std::vector<Status> taken() {
    std::lock_guard lock(mutex);
    return statuses;
  }

  FetchMode mode;
  bool unchanged = true;
  std::mutex mutex;
  std::vector<Status> statuses;
};

// Moves the fake time on while the check sleeps on it (the spacing pause).
class ClockDriver {
 public:
  explicit ClockDriver(os::FakeClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock.sleepers() > 0) {
              clock.advance(100ms);
            } else {
              std::this_thread::sleep_for(1ms);
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

class TaobaoCheck : public ::testing::Test {
 protected:
  base::Result<model::ResolveResult> check(const model::Room& r, std::stop_token stop = {},
                                           const model::Settings& s = settings()) {
    return check_room(host_, r, s, std::move(stop), context_);
  }
  std::size_t helper_runs() const { return helper_.calls().size(); }
  std::string lead(FailureCategory c) const { return std::string(lead_text(c)); }

  os::FakeClock clock_;
  BackoffGate gate_{clock_};
  RecordingServices services_;
  CheckContext context_{&services_, &gate_, std::chrono::milliseconds(45000)};
  NoWindows host_;
  test_support::LinkscoutStandIn helper_;
};

TEST_F(TaobaoCheck, AnonymousAnswersThroughLinkscout) {
  helper_.out(kPrettyLive);
  auto live = check(room("r1"), {}, settings("UHD"));
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_TRUE(live->live);
  EXPECT_EQ(live->platform, "taobao");
  EXPECT_EQ(live->message, "淘宝直播源已获取");
  EXPECT_EQ(live->room_name, "淘宝主播甲");
  EXPECT_FALSE(live->stream_url.empty());
  const auto& backups = live->backup_urls;
  EXPECT_NE(std::find(backups.begin(), backups.end(), "https://cdn.example/live/b.flv"),
            backups.end());
  const auto calls = helper_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"taobao", kSource, "UHD", "1"}));

  const auto statuses = services_.taken();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].status, "fetching");
  EXPECT_EQ(statuses[0].message, "正在获取淘宝直播状态");
  EXPECT_EQ(statuses[1].method, "anonymous");
  EXPECT_EQ(statuses[1].status, "live");
  EXPECT_EQ(statuses[1].message, "淘宝直播源已获取");

  // The next check of that gate first waits out the 3 s spacing.
  ClockDriver driver(clock_);
  helper_.out(kPrettyOffline);
  const auto before = clock_.now();
  auto offline = check(room("r1"));
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_GE(clock_.now() - before, 2900ms);
  EXPECT_FALSE(offline->live);
  EXPECT_EQ(offline->message, "淘宝主播当前未开播");
  EXPECT_EQ(services_.taken().back().status, "offline");
}

TEST_F(TaobaoCheck, FailuresTakeTheirCategorysTextAndBackOff) {
  struct Case {
    std::string out, err;
    int exit_code;
    FailureCategory category;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html><body>安全访问</body></html>\n", "", 0, FailureCategory::parse},
      {"", "Traceback: ConnectionError: connection refused\n", 1, FailureCategory::network},
      {R"({"live": false, "error": "FAIL_SYS_USER_VALIDATE::被挤爆啦", "ret": ["RGV587_ERROR::SM"]})"
       "\n",
       "", 1,
       resolve::classify_failure_text(
           R"("FAIL_SYS_USER_VALIDATE::被挤爆啦" ["RGV587_ERROR::SM"])")},
  };
  int n = 0;
  for (const Case& c : cases) {
    helper_.clear();
    helper_.out(c.out);
    helper_.err(c.err);
    helper_.exit_code(c.exit_code);
    const model::Settings s = [&] {
      model::Settings with = settings();
      with.proxy = "http://127.0.0.1:" + std::to_string(1000 + n++);  // a fresh record
      return with;
    }();
    auto got = check(room("r1"), {}, s);
    ASSERT_FALSE(got) << c.out;
    EXPECT_EQ(got.error().message, lead(c.category)) << c.out;
    EXPECT_EQ(services_.taken().back().status, "error");
    EXPECT_EQ(services_.taken().back().message, lead(c.category));
  }

  // After the network failure a check 5 s later is refused with the wait
  // text and starts no helper.
  helper_.clear();
  helper_.err("connection refused\n");
  helper_.exit_code(1);
  ASSERT_EQ(check(room("r1")).error().message, lead(FailureCategory::network));
  clock_.advance(5s);
  const std::size_t runs = helper_runs();
  auto refused = check(room("r2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message,
      "淘宝取源请求超时或连接失败，将稍后重试（TB_NETWORK）；约 10 秒后可再次检测，请勿连续点击");
  EXPECT_EQ(helper_runs(), runs);
  EXPECT_EQ(services_.taken().back().status, "fetching") << "a refusal records no outcome";
}

TEST_F(TaobaoCheck, MissingHelperIsComponentMissingFor60Seconds) {
  std::filesystem::remove(helper_.program());
  auto got = check(room("r1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, lead(FailureCategory::component_missing));
  clock_.advance(1s);
  EXPECT_EQ(check(room("r1")).error().message,
            lead(FailureCategory::component_missing) + "；约 59 秒后可再次检测，请勿连续点击");
}

TEST_F(TaobaoCheck, TwoRoomsAtOnceGiveOneResultAndBusy) {
  helper_.sleep_seconds(2);
  helper_.out(kPrettyOffline);
  auto first = std::async(std::launch::async, [&] { return check(room("a")); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (helper_.log().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(helper_.log().empty());
  auto second = check(room("b", "https://tbzb.taobao.com/live?liveId=99"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "正在检测其他淘宝直播间，请稍后重试（TB_BUSY）");
  auto answered = first.get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_FALSE(answered->live);
  EXPECT_EQ(helper_runs(), 1u);
}

TEST_F(TaobaoCheck, HelperPastItsTimeOutIsANetworkFailureAndLeavesNoProcess) {
  context_.helper_timeout = 1500ms;  // 45 s in the program
  helper_.sleep_seconds(60);
  helper_.out(kPrettyOffline);
  auto got = check(room("r1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, lead(FailureCategory::network));
  EXPECT_TRUE(helper_.none_running_within(10s));
}

TEST_F(TaobaoCheck, CancelledWhileFetchingKeepsOnlyTheSpacing) {
  helper_.sleep_seconds(60);
  helper_.grandchild();
  std::stop_source stop;
  auto running =
      std::async(std::launch::async, [&] { return check(room("r1"), stop.get_token()); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (helper_.log().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(helper_.log().empty());
  const auto stopped_at = clock_.now();
  stop.request_stop();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_TRUE(helper_.none_running_within(10s));
  {
    std::lock_guard lock(gate_.mutex);
    ASSERT_TRUE(gate_.record && gate_.record->next_allowed_at);
    EXPECT_EQ(*gate_.record->next_allowed_at, stopped_at + 3s);
    EXPECT_EQ(gate_.record->failures, 0u);
    EXPECT_FALSE(gate_.record->last_category);
  }
  EXPECT_EQ(services_.taken().back().status, "fetching") << "a cancelled check records nothing";
}

TEST_F(TaobaoCheck, PausedAndChangedModes) {
  services_.mode.kind = FetchMode::Kind::paused;
  services_.mode.paused_text = "淘宝会话待验证，已暂停检测";
  auto paused = check(room("r1"));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "淘宝会话待验证，已暂停检测");
  EXPECT_EQ(helper_runs(), 0u);
  ASSERT_EQ(services_.taken().size(), 1u);
  EXPECT_EQ(services_.taken()[0].status, "paused");
  EXPECT_EQ(services_.taken()[0].method, "");

  // The session ended during the check: its answer is dropped unrecorded.
  services_.mode = FetchMode{};
  services_.unchanged = false;
  helper_.out(kPrettyLive);
  auto changed = check(room("r1"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "淘宝会话已更新，本次旧检测结果已丢弃，请重新检测（TB_CHANGED）");
  EXPECT_EQ(services_.taken().back().status, "fetching");
}

TEST(TaobaoFetchResult, HelperOutputForms) {
  struct Case {
    bool ok;
    std::string out, err;
    resolve::taobao_web::Decided<bool> live;
  };
  const auto category = [](FailureCategory c) { return std::unexpected(c); };
  const Case cases[] = {
      {true, kPrettyLive, "", true},
      {true, "log line\n" + kPrettyOffline + "done\n", "", false},
      {true, "", kPrettyOffline, false},
      // A failed run whose document names no known cause.
      {false, kPrettyOffline, "", category(FailureCategory::unknown)},
      // A page instead of a document.
      {true, "<html><body>token</body></html>", "", category(FailureCategory::parse)},
      {true, "<!doctype html><p>session expired token</p>", "", category(FailureCategory::parse)},
      {true, "<html>rate limit 429</html>", "", category(FailureCategory::rate_limited)},
      {false, "", "something odd happened", category(FailureCategory::parse)},
      {false, "", "Read timed out", category(FailureCategory::network)},
      {false, R"({"live": false, "message": "FAIL_SYS_TOKEN_EXOIRED::令牌过期"})", "",
       category(resolve::classify_failure_text(R"("FAIL_SYS_TOKEN_EXOIRED::令牌过期")"))},
      {false, R"({"live": false, "message": "x", "needs_verification": true})", "",
       category(FailureCategory::verification)},
      {false, R"({"live": false, "status_code": 429})", "",
       category(resolve::classify_failure_text(" http 429"))},
      // Scalars and arrays are no documents.
      {true, "[1, 2]\n42\n", "", category(FailureCategory::parse)},
  };
  for (const Case& c : cases) {
    const auto got = map_fetch_result(c.ok, c.out, c.err, "默认名");
    const std::string shown = (c.out + "|" + c.err).substr(0, 100);
    ASSERT_EQ(got.has_value(), c.live.has_value()) << shown;
    if (got) {
      EXPECT_EQ(got->live, *c.live) << shown;
      EXPECT_EQ(got->message, *c.live ? "淘宝直播源已获取" : "淘宝主播当前未开播") << shown;
    } else {
      EXPECT_EQ(got.error(), c.live.error()) << shown;
    }
  }
}

struct HeadlessApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

class TaobaoSlotWait : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<HeadlessApp>(), std::move(*opened));
    core_->use_clock(clock_);
  }

  struct Waited {
    SlotAnswer answer;
    os::Duration took;
  };
  // Runs the wait while moving the fake time on in 100 ms steps;
  // `at_step` runs before each step with the time waited so far.
  Waited wait(const std::function<void(os::Duration)>& at_step = {},
              std::stop_token session_stop = {}) {
    const auto start = clock_.now();
    auto answer = std::async(std::launch::async,
                             [&] { return wait_request_slot(*core_, "r1", session_stop, gate_); });
    while (answer.wait_for(0ms) != std::future_status::ready) {
      if (!clock_.wait_for_sleepers(1, 50ms)) continue;
      if (at_step) at_step(clock_.now() - start);
      clock_.advance(100ms);
    }
    return {answer.get(), clock_.now() - start};
  }

  test_support::TempDir dir_;
  os::FakeClock clock_;
  BackoffGate gate_{clock_};
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(TaobaoSlotWait, WaitsOutTheGate) {
  auto never = wait();
  EXPECT_EQ(never.answer, SlotAnswer::proceed);
  EXPECT_EQ(never.took, 5s) << "a gate never used";

  gate_.record.emplace();
  gate_.record->next_allowed_at = clock_.now() + 400ms;
  auto short_left = wait();
  EXPECT_EQ(short_left.answer, SlotAnswer::proceed);
  EXPECT_EQ(short_left.took, 1s) << "at least 1 s";

  gate_.record->next_allowed_at = clock_.now() + 299s;
  EXPECT_EQ(wait().took, 30s) << "at most 30 s";

  {
    std::lock_guard busy(gate_.mutex);
    auto held = wait();
    EXPECT_EQ(held.answer, SlotAnswer::proceed);
    EXPECT_EQ(held.took, 5s) << "another check holds the gate";
  }
}

TEST_F(TaobaoSlotWait, StopsWithinASliceOfAHoldOrTheSessionsStop) {
  gate_.record.emplace();
  gate_.record->next_allowed_at = clock_.now() + 20s;
  os::Duration held_at{};
  auto held = wait([&](os::Duration waited) {
    if (waited == 2s) {
      held_at = waited;
      std::lock_guard lock(core_->stop_holds.mutex);
      core::register_stop_request(core_->stop_holds.value, "r1", "manual", "");
    }
  });
  EXPECT_EQ(held.answer, SlotAnswer::stop);
  EXPECT_LE(held.took - held_at, 100ms);

  {
    std::lock_guard lock(core_->stop_holds.mutex);
    core::clear_stop_request(core_->stop_holds.value, "r1");
  }
  std::stop_source session;
  auto stopped = wait(
      [&](os::Duration waited) {
        if (waited == 1s) session.request_stop();
      },
      session.get_token());
  EXPECT_EQ(stopped.answer, SlotAnswer::stopped_by_session);
  EXPECT_LE(stopped.took, 1100ms);

  core_->exiting = true;
  EXPECT_EQ(wait().answer, SlotAnswer::stop);
}

// A recording that lost a Taobao stream lets the gate's pause pass before
// it resolves again; its stop ends that wait, and other platforms do not
// wait at all.
TEST_F(TaobaoSlotWait, TheRecordingReconnectWaitsThroughTheInstalledSlot) {
  sites::install_site_checks(core_);
  EXPECT_TRUE(recorder::wait_before_reconnect(*core_, "huya", "r1", [] { return false; }));

  const auto start = clock_.now();
  auto go = std::async(std::launch::async, [&] {
    return recorder::wait_before_reconnect(*core_, "taobao", "r1", [] { return false; });
  });
  while (go.wait_for(0ms) != std::future_status::ready) {
    if (clock_.wait_for_sleepers(1, 50ms)) clock_.advance(100ms);
  }
  EXPECT_TRUE(go.get());
  EXPECT_GE(clock_.now() - start, 1s);

  std::atomic<bool> stopped{false};
  auto held = std::async(std::launch::async, [&] {
    return recorder::wait_before_reconnect(*core_, "taobao", "r1", [&] { return stopped.load(); });
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5s));
  stopped = true;
  // Real time only: the fake clock stands still, so only the stop ends it.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(held.get());
  recorder::install_reconnect_wait("taobao", {});
  resolve::install_site_check("taobao", {});
}

// The dispatcher's Taobao rooms: the room's own quality, and the fetch
// statuses as event-log rows that never show a stream address.
TEST_F(TaobaoSlotWait, DispatcherChecksTaobaoRoomsAndLogsTheirStatus) {
  test_support::LinkscoutStandIn helper;
  sites::install_site_checks(core_);
  model::Room r = room("t1");
  r.platform = "taobao";
  r.quality = "LD";
  model::Settings s = settings("HD");
  s.proxy = "http://127.0.0.1:9/";
  helper.out(kPrettyLive);
  auto live = resolve::resolve_live(*core_->app, r, s);
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(live->message, "淘宝直播源已获取");
  ASSERT_EQ(helper.calls().size(), 1u);
  EXPECT_EQ(helper.calls()[0].args, (std::vector<std::string>{"taobao", kSource, "LD", "1"}));

  helper.clear();
  helper.out("fetching https://cdn.example/live/a.flv?auth_key=abc\n");
  helper.err(
      "ConnectionError: connection refused for https://cdn.example/live/a.flv?auth_key=abc\n");
  helper.exit_code(1);
  s.proxy = "http://127.0.0.1:10/";  // another binding: no spacing pause
  auto failed = resolve::resolve_live(*core_->app, r, s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "淘宝取源请求超时或连接失败，将稍后重试（TB_NETWORK）");

  auto rows = store_test::run_sqlite3(dir_.path() / "plumacast.db",
                                      "SELECT level, room_id, message FROM event_logs WHERE event "
                                      "= 'taobao_fetch' ORDER BY rowid;");
  ASSERT_EQ(rows.exit_status, 0) << rows.output;
  EXPECT_EQ(rows.output,
            "info|t1|淘宝匿名获取 · 淘宝直播源已获取\n"
            "warning|t1|淘宝匿名获取 · 淘宝取源请求超时或连接失败，将稍后重试（TB_NETWORK）\n");
  EXPECT_EQ(rows.output.find("cdn.example"), std::string::npos);
  resolve::install_site_check("taobao", {});
}

}  // namespace
}  // namespace plumacast::sites::taobao
