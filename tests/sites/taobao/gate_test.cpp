/*
 * Drives the Taobao back-off rules on a fake clock, so that waits of up to five minutes are tested
 * without that time passing. The first tests work on a bare record and on the helper functions;
 * the later ones send scripted checks through run_gated_check. Within a test the calls share one
 * BackoffGate, and what one check leaves in gate.record decides whether the next runs, waits or is
 * refused. The order of clock advances and checks therefore matters: each expected time follows
 * from the steps before it.
 */
#include "plumacast/sites/taobao/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

namespace plumacast::sites::taobao {
namespace {

using namespace std::chrono_literals;

model::Settings with_proxy(std::string proxy) {
  model::Settings s;
  s.proxy = std::move(proxy);
  return s;
}

// A scripted Taobao check that counts its runs.
struct Script {
  // Atomic because a check may run on a std::async thread while the test thread reads the count.
  std::atomic<int> runs{0};
  // The returned check holds a pointer to this Script, so the Script must outlive every run of it.
  TaobaoCheck succeed() {
    return [this](std::stop_token) {
      ++runs;
      model::ResolveResult r;
      r.platform = "taobao";
      r.live = true;
      r.stream_url = "https://127.0.0.1/a.flv";
      return CheckOutcome{r, std::nullopt};
    };
  }
  // The category goes out twice: as text in the error, which the caller sees, and as the value
  // from which the gate picks the delay.
  TaobaoCheck failure(FailureCategory c) {
    return [this, c](std::stop_token) {
      ++runs;
      return CheckOutcome{base::fail(std::string(lead_text(c))), c};
    };
  }
};

TEST(TaobaoBackoff, BindKeepsTrimmedPairAndResetsOnChange) {
  TaobaoBackoff r;
  // A fixed instant stands for the present. It is passed in explicitly, so this test needs no
  // clock.
  const auto t = os::SteadyTime{} + 1000s;
  bind_backoff(r, "", 0);  // fresh record, anonymous, empty proxy: nothing changes
  EXPECT_EQ(backoff_remaining(r, t), 0s);

  bind_backoff(r, "http://127.0.0.1:8080", 0);
  r.next_allowed_at = t + 100s;
  r.failures = 2;
  r.last_category = FailureCategory::rate_limited;
  // White space around the proxy, full-width space included, is the same binding.
  bind_backoff(r, "\u3000 http://127.0.0.1:8080\t\u00a0", 0);
  EXPECT_EQ(r.failures, 2u);
  EXPECT_EQ(backoff_remaining(r, t), 100s);
  EXPECT_EQ(r.proxy_key, "http://127.0.0.1:8080");
  // No case folding.
  bind_backoff(r, "HTTP://127.0.0.1:8080", 0);
  // The upper-case scheme makes a different key, so count, category and deadline are cleared
  // together. Otherwise the new proxy would serve out the wait of the old one.
  EXPECT_EQ(r.failures, 0u);
  EXPECT_FALSE(r.last_category);
  EXPECT_FALSE(r.next_allowed_at);

  // The generation goes 0 to 7, 7 to 8 and 8 to 0, so gaining, changing and losing a session each
  // count as a new binding. The fields are filled again in each round because the bind before it
  // cleared them.
  for (std::uint64_t generation : {7u, 8u, 0u}) {
    r.next_allowed_at = t + 50s;
    r.failures = 1;
    r.last_category = FailureCategory::login;
    bind_backoff(r, "HTTP://127.0.0.1:8080", generation);
    EXPECT_EQ(r.failures, 0u) << generation;
    EXPECT_FALSE(r.next_allowed_at) << generation;
  }
  r.next_allowed_at = t - 1s;
  EXPECT_EQ(backoff_remaining(r, t), 0s);  // never negative
}

// Rounding up keeps the shown number from being shorter than the real wait: 239.2 s is shown as
// 240, and 1 ns as 1, not 0. An exact 2 s stays 2, so adding a second to the whole part would be
// wrong.
TEST(TaobaoBackoff, WaitMessageRoundsUp) {
  struct Case {
    os::Duration remaining;
    std::string expected;
  };
  const Case cases[] = {
      {239200ms,
       "淘宝检测请求过于频繁，正在延后重试（TB_LIMIT）；约 240 秒后可再次检测，请勿连续点击"},
      {400ms, "淘宝检测请求过于频繁，正在延后重试（TB_LIMIT）；约 1 秒后可再次检测，请勿连续点击"},
      {2s, "淘宝检测请求过于频繁，正在延后重试（TB_LIMIT）；约 2 秒后可再次检测，请勿连续点击"},
      {1ns, "淘宝检测请求过于频繁，正在延后重试（TB_LIMIT）；约 1 秒后可再次检测，请勿连续点击"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_message(FailureCategory::rate_limited, c.remaining), c.expected);
  }
  // With no earlier failure there is no category text to lead with, so the plain interval notice
  // is used.
  EXPECT_EQ(wait_message(std::nullopt, 3s),
            "淘宝检测间隔中（TB_WAIT）；约 3 秒后可再次检测，请勿连续点击");
}

// The second argument counts the failures before the current one, so 0 gives the base delay. Each
// further failure doubles it up to 300 s: for network, 15 s doubled four times is 240 s, and a
// fifth doubling to 480 s is cut to 300 s.
TEST(TaobaoBackoff, DelaysGrowPerCategoryUpToFiveMinutes) {
  EXPECT_EQ(failure_delay(FailureCategory::network, 0), 15s);
  EXPECT_EQ(failure_delay(FailureCategory::network, 1), 30s);
  EXPECT_EQ(failure_delay(FailureCategory::network, 4), 240s);
  EXPECT_EQ(failure_delay(FailureCategory::network, 5), 300s);
  EXPECT_EQ(failure_delay(FailureCategory::rate_limited, 0), 120s);
  EXPECT_EQ(failure_delay(FailureCategory::rate_limited, 1), 240s);
  EXPECT_EQ(failure_delay(FailureCategory::rate_limited, 2), 300s);
  EXPECT_EQ(failure_delay(FailureCategory::login, 0), 300s);
  EXPECT_EQ(failure_delay(FailureCategory::parse, 0), 30s);
  EXPECT_EQ(failure_delay(FailureCategory::component_missing, 0), 60s);
  // Doubling this many times would overflow long before the end, so the limit has to apply without
  // computing the full product.
  EXPECT_EQ(failure_delay(FailureCategory::unknown, std::numeric_limits<std::uint32_t>::max()),
            300s);
}

// Nothing in a call names a room; two rooms are simply two calls with the same binding on the same
// gate.
TEST(TaobaoGate, FailureOfOneRoomRefusesTheNextAndLeavesTheRecord) {
  os::FakeClock clock;
  BackoffGate gate(clock);
  Script script;
  const auto settings = with_proxy("");
  auto first =
      run_gated_check(settings, 0, {}, script.failure(FailureCategory::rate_limited), gate);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, lead_text(FailureCategory::rate_limited));
  EXPECT_EQ(gate.record->failures, 1u);
  // Copied before the refused call, to show afterwards that a refusal does not move the deadline.
  const auto next = *gate.record->next_allowed_at;
  EXPECT_EQ(next - clock.now(), 120s);

  // 1 s later, another room: no spacing wait, refused at once, record unchanged.
  clock.advance(1s);
  auto second = run_gated_check(settings, 0, {}, script.succeed(), gate);
  ASSERT_FALSE(second);
  // 120 s less the 1 s advance leaves 119 s. The run count staying at 1 shows that the check
  // itself was not entered.
  EXPECT_EQ(second.error().message, wait_message(FailureCategory::rate_limited, 119s));
  EXPECT_EQ(script.runs, 1);
  EXPECT_EQ(gate.record->failures, 1u);
  EXPECT_EQ(*gate.record->next_allowed_at, next);

  // After the delay the next failure doubles it.
  clock.advance(119s);
  (void)run_gated_check(settings, 0, {}, script.failure(FailureCategory::rate_limited), gate);
  // 1 s and 119 s reach the deadline exactly, so a check at that very instant is let through.
  EXPECT_EQ(gate.record->failures, 2u);
  EXPECT_EQ(*gate.record->next_allowed_at - clock.now(), 240s);
  // A later success clears the count.
  clock.advance(240s);
  ASSERT_TRUE(run_gated_check(settings, 0, {}, script.succeed(), gate));
  EXPECT_EQ(gate.record->failures, 0u);
  EXPECT_FALSE(gate.record->last_category);
}

// The clock never moves here and a login failure blocks for 300 s, so a further run can only come
// from a changed binding that cleared the record.
TEST(TaobaoGate, ChangedProxyOrSessionRunsAtOnce) {
  os::FakeClock clock;
  BackoffGate gate(clock);
  Script script;
  ASSERT_FALSE(
      run_gated_check(with_proxy(""), 0, {}, script.failure(FailureCategory::login), gate));
  // Only white space differs: still refused.
  EXPECT_FALSE(run_gated_check(with_proxy(" \u3000"), 0, {}, script.succeed(), gate));
  EXPECT_EQ(script.runs, 1);
  // Anonymous -> session generation 4.
  ASSERT_FALSE(
      run_gated_check(with_proxy(""), 4, {}, script.failure(FailureCategory::login), gate));
  EXPECT_EQ(gate.record->failures, 1u);  // reset by the rebinding, then this failure
  // Generation 4 -> 5.
  ASSERT_FALSE(
      run_gated_check(with_proxy(""), 5, {}, script.failure(FailureCategory::login), gate));
  // Another proxy.
  ASSERT_TRUE(run_gated_check(with_proxy("http://127.0.0.1:3128"), 5, {}, script.succeed(), gate));
  EXPECT_EQ(script.runs, 4);
}

TEST(TaobaoGate, CheckWithinThreeSecondsOfSuccessWaitsThenRuns) {
  os::FakeClock clock;
  BackoffGate gate(clock);
  Script script;
  const auto settings = with_proxy("\u3000http://127.0.0.1:1\u3000");
  ASSERT_TRUE(run_gated_check(settings, 0, {}, script.succeed(), gate));
  clock.advance(1s);
  // After a success the gate waits inside the call instead of refusing, so the call needs its own
  // thread while this one moves the clock.
  auto later = std::async(std::launch::async, [&] {
    return run_gated_check(with_proxy("http://127.0.0.1:1"), 0, {}, script.succeed(), gate);
  });
  // Advancing before the other thread sleeps could let it find the 3 s already over, and the wait
  // would go untested.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(script.runs, 1);
  clock.advance(2s);
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_EQ(script.runs, 2);
}

TEST(TaobaoGate, TwoChecksAtOnceGiveOneRunAndOneBusy) {
  os::FakeClock clock;
  BackoffGate gate(clock);
  // One promise reports that the first check is inside the gate, the other lets it finish, so the
  // second call surely falls within the first.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return run_gated_check(
        model::Settings{}, 0, {},
        [&](std::stop_token) {
          entered.set_value();
          // Bounded because an assertion that returns early destroys the future of the first call,
          // which waits for this lambda; without a limit the test would hang.
          release_future.wait_for(10s);
          return CheckOutcome{model::ResolveResult{}, std::nullopt};
        },
        gate);
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  int other_runs = 0;
  auto busy = run_gated_check(
      model::Settings{}, 0, {},
      [&](std::stop_token) {
        ++other_runs;
        return CheckOutcome{model::ResolveResult{}, std::nullopt};
      },
      gate);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kBusyText);
  EXPECT_EQ(other_runs, 0);
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(gate.record->failures, 0u);
  // The busy call left no trace: the record shows just the success and its 3 s interval.
  EXPECT_EQ(*gate.record->next_allowed_at - clock.now(), 3s);
}

TEST(TaobaoGate, StoppedCheckKeepsOnlyTheThreeSecondRule) {
  os::FakeClock clock;
  BackoffGate gate(clock);
  Script script;
  ASSERT_FALSE(run_gated_check({}, 0, {}, script.failure(FailureCategory::network), gate));
  clock.advance(15s);
  std::stop_source stop;
  auto cancelled = run_gated_check(
      {}, 0, stop.get_token(),
      [&](std::stop_token) {
        // The stop arrives after the gate has let the check in. The network failure returned next
        // must not be counted.
        stop.request_stop();
        return CheckOutcome{base::fail("淘宝取源已取消"), FailureCategory::network};
      },
      gate);
  ASSERT_FALSE(cancelled);
  // Earlier category and count stay; the next check within 3 s is refused
  // with that category's text.
  EXPECT_EQ(gate.record->failures, 1u);
  EXPECT_EQ(gate.record->last_category, FailureCategory::network);
  clock.advance(500ms);
  // This call is refused at once, unlike one made soon after a success, because the record still
  // carries a failure.
  auto refused = run_gated_check({}, 0, {}, script.succeed(), gate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, wait_message(FailureCategory::network, 2500ms));

  // A check that throws while holding the record also leaves the 3 s rule.
  clock.advance(3s);
  EXPECT_THROW(
      run_gated_check(
          {}, 0, {}, [](std::stop_token) -> CheckOutcome { throw std::runtime_error("x"); }, gate),
      std::runtime_error);
  EXPECT_EQ(*gate.record->next_allowed_at - clock.now(), 3s);
  EXPECT_EQ(gate.record->failures, 1u);
}

TEST(TaobaoGate, SaturatedFailuresStay) {
  os::FakeClock clock;
  BackoffGate gate(clock);
  Script script;
  // A default record has the empty proxy and generation 0, the same binding as the call below, so
  // binding does not clear the count set here.
  gate.record.emplace();
  gate.record->failures = std::numeric_limits<std::uint32_t>::max();
  gate.record->last_category = FailureCategory::parse;
  ASSERT_FALSE(run_gated_check({}, 0, {}, script.failure(FailureCategory::parse), gate));
  // Wrapping to 0 would bring the next delay back to the 30 s base for parse.
  EXPECT_EQ(gate.record->failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(*gate.record->next_allowed_at - clock.now(), 300s);
}

}  // namespace
}  // namespace plumacast::sites::taobao
