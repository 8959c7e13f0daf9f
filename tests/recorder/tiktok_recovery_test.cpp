// TikTok recovery rounds on the fake clock: the scripted resolver notes the
// second of every re-check, so the spacing of the attempts, the budget and
// each way out of a round are seen without waiting for them.

#include "plumacast/recorder/tiktok_recovery.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

// "" a live answer with a stream, "offline", "nolink" live without a
// stream, anything else an error with that text.
class TikTokRoundTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    // The core gets the fake clock before start_ is read, so the round's sleeps and the recorded
    // seconds share one time base.
    core_->use_clock(clock_);
    start_ = clock_.now();
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room&,
                             const model::Settings&,
                             std::stop_token) -> base::Result<model::ResolveResult> {
      std::lock_guard lock(mutex_);
      seconds_.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count());
      // The last entry is never erased and answers each later re-check: {"Connection refused", ""}
      // refuses once and is live from then on. An empty script answers "timeout".
      const std::string a = script_.empty() ? "timeout" : script_.front();
      if (script_.size() > 1) script_.erase(script_.begin());
      model::ResolveResult r;
      r.platform = "tiktok";
      if (a == "offline") return r;
      if (a == "nolink") {
        r.live = true;
        r.message = "TK需要登录或完成平台验证：需要登录";
        return r;
      }
      if (!a.empty()) return base::fail(a);
      r.live = true;
      r.stream_url = "http://127.0.0.1:9/tk.flv";
      return r;
    };
    room_.id = "r1";
  }

  // Runs the round, moving the fake clock on whenever it sleeps.
  recorder::TikTokRound run(recorder::TikTokRecovery& recovery,
                            std::function<void(std::int64_t)> at_second = {}) {
    std::atomic<bool> done{false};
    recorder::TikTokRound round;
    std::thread t([&] {
      round = recorder::run_tiktok_round(core_, cells_, room_, settings_, recovery);
      done = true;
    });
    while (!done.load()) {
      // Waits up to 200 ms for the round to sleep; on a miss the loop looks at done again, so a
      // round that ends without sleeping does not hang the test.
      if (!clock_.wait_for_sleepers(1, 200ms)) continue;
      // Steps of 100 ms hand at_second milliseconds in multiples of 100, so a test can match one
      // moment with ==.
      clock_.advance(100ms);
      if (at_second)
        at_second(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count());
    }
    t.join();
    return round;
  }
  std::vector<long> seconds() {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

  os::FakeClock clock_;
  os::SteadyTime start_;
  std::mutex mutex_;
  std::vector<std::string> script_;
  // Grows from run to run within a test unless it is cleared, so a later size check counts the
  // earlier rounds too.
  std::vector<long> seconds_;
  model::Room room_;
  model::Settings settings_;
  std::shared_ptr<ActiveTask> cells_ = std::make_shared<ActiveTask>();
};

recorder::TikTokRecovery fresh(std::uint64_t delay, std::uint32_t limit) {
  recorder::TikTokRecovery r;
  r.delay_seconds = delay;
  r.attempt_limit = limit;
  return r;
}

// Attempts count from 0: the steps are 5, 15 and 30 seconds and attempt 7 stays at 30. A longer
// delay wins, so delay 20 turns 5 into 20 but leaves 30.
TEST(TikTokWaits, PerAttemptAndAtLeastTheDelay) {
  EXPECT_EQ(recorder::tiktok_attempt_wait(0, 2), 5u);
  EXPECT_EQ(recorder::tiktok_attempt_wait(1, 2), 15u);
  EXPECT_EQ(recorder::tiktok_attempt_wait(2, 2), 30u);
  EXPECT_EQ(recorder::tiktok_attempt_wait(7, 2), 30u);
  EXPECT_EQ(recorder::tiktok_attempt_wait(0, 20), 20u);
  EXPECT_EQ(recorder::tiktok_attempt_wait(2, 20), 30u);
  EXPECT_EQ(recorder::tiktok_attempt_wait(2, 300), 300u);
}

// The wait comes before each re-check, so the times add up: delay 2 gives 5, 5+15=20 and 20+30=50;
// delay 20 lifts the first two waits to 20 and gives 20, 40 and 70.
TEST_F(TikTokRoundTest, FailuresUseTheRoundsBudgetSpacedOut) {
  struct Case {
    std::uint64_t delay;
    std::uint32_t limit;
    std::vector<long> at;
  } cases[] = {
      {2, 3, {5, 20, 50}},
      {20, 3, {20, 40, 70}},
      {2, 1, {5}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      seconds_.clear();
      script_ = {"Connection timed out"};
    }
    // The clock runs on from case to case, so without a new start_ the second case's times would
    // include the first case's 50 seconds.
    start_ = clock_.now();
    auto recovery = fresh(c.delay, c.limit);
    const recorder::TikTokRound round = run(recovery);
    EXPECT_EQ(round.end, recorder::TikTokRoundEnd::give_up);
    EXPECT_EQ(round.failure, "Connection timed out");
    EXPECT_EQ(seconds(), c.at) << c.delay;
    EXPECT_EQ(recovery.attempts_used, c.limit);
    EXPECT_EQ(recovery.last_kind, FailureKind::timeout);
  }
}

TEST_F(TikTokRoundTest, RateLimitsAndLoginsGiveUpWithoutHammering) {
  auto limited = fresh(2, 3);
  // A kind left from before the round is enough to give up, without a single re-check.
  limited.last_kind = FailureKind::rate_limited;
  EXPECT_EQ(run(limited).end, recorder::TikTokRoundEnd::give_up);
  EXPECT_TRUE(seconds().empty());

  // A refusal learnt in the round ends it at once.
  script_ = {"Server returned 429 Too Many Requests"};
  auto fresh_round = fresh(2, 3);
  const recorder::TikTokRound round = run(fresh_round);
  EXPECT_EQ(round.end, recorder::TikTokRoundEnd::give_up);
  EXPECT_EQ(seconds().size(), 1u);
  EXPECT_EQ(fresh_round.last_kind, FailureKind::rate_limited);

  // So does a live answer that wants a login.
  script_ = {"nolink"};
  auto login = fresh(2, 3);
  EXPECT_EQ(run(login).end, recorder::TikTokRoundEnd::give_up);
  EXPECT_EQ(login.last_kind, FailureKind::login_required);
  // One re-check from the 429 round above plus one here; the limit was three, so neither round
  // used up its budget.
  EXPECT_EQ(seconds().size(), 2u);
}

TEST_F(TikTokRoundTest, AnswersEndTheRound) {
  script_ = {"Connection refused", ""};
  auto recovery = fresh(2, 3);
  // The registry knows the new address's line.
  recorder::StreamIdentity id;
  id.source_label = "线路 B";
  id.created = clock_.now();
  {
    auto& reg = recorder::failure_registry();
    std::lock_guard lock(reg.mutex);
    // Keyed by the same address the resolver returns, so the round can find this identity and put
    // it in recovery.
    reg.identities[recorder::stream_url_key("http://127.0.0.1:9/tk.flv")] = id;
  }
  recorder::TikTokRound round = run(recovery);
  ASSERT_EQ(round.end, recorder::TikTokRoundEnd::success);
  EXPECT_EQ(round.result->stream_url, "http://127.0.0.1:9/tk.flv");
  ASSERT_TRUE(recovery.identity);
  EXPECT_EQ(recovery.identity->source_label, "线路 B");
  // Two of three attempts were used, and the label still names the connection failure of the first
  // although the second succeeded.
  EXPECT_EQ(tiktok_recovery_label(recovery), "网络连接失败；本轮重试 2/3；源：线路 B");

  script_ = {"offline"};
  auto gone = fresh(2, 3);
  EXPECT_EQ(run(gone).end, recorder::TikTokRoundEnd::offline);
  EXPECT_EQ(gone.attempts_used, 1u);
}

TEST_F(TikTokRoundTest, AStopEndsTheWaitWithinASlice) {
  script_ = {"Connection timed out"};
  auto recovery = fresh(2, 3);
  std::int64_t stopped_at = -1;
  const recorder::TikTokRound round = run(recovery, [&](std::int64_t ms) {
    // 12 s lies inside the second wait, between the re-checks due at 5 and 20, so the lone 5 in
    // seconds() shows that the wait was cut short.
    if (ms == 12000) {
      cells_->stop_cause = 6;
      stopped_at = ms;
    }
  });
  EXPECT_EQ(round.end, recorder::TikTokRoundEnd::stopped);
  EXPECT_EQ(seconds(), std::vector<long>{5});
  EXPECT_EQ(stopped_at, 12000);
  // A cause that continues the recording does not end the round.
  cells_->stop_cause = 4;
  script_ = {"Connection timed out"};
  auto again = fresh(2, 1);
  EXPECT_EQ(run(again).end, recorder::TikTokRoundEnd::give_up);
}

}  // namespace
}  // namespace plumacast::core
