/*
 * Checks how failed TikTok connections turn into waiting times, on a fake clock that moves only
 * when a test advances it. A stream address leads to an identity, whose two keys index separate
 * maps, one for failures and one for cooldowns. A recovery object is loaded from the registry by
 * address, then passed back with each failure or cooldown request, so results depend on the order
 * of calls and on the time between them.
 */
#include "plumacast/recorder/failure_registry.hpp"

#include <gtest/gtest.h>

#include "plumacast/model/settings.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

// The bytes after the first two stay zero, so two keys are equal exactly when a and b are.
FailureKey key(std::uint8_t a, std::uint8_t b = 0) {
  FailureKey k{};
  k[0] = a;
  k[1] = b;
  return k;
}

// The two keys differ in their second byte, so an entry filed under the wrong one would not be
// found.
recorder::StreamIdentity identity(std::uint8_t n, recorder::MonoTime at) {
  return recorder::StreamIdentity{.identity = "id" + std::to_string(n),
                                  .source_label = "线路 " + std::to_string(n),
                                  .proxy = "",
                                  .created = at,
                                  .cooldown_key = key(n, 1),
                                  .failure_key = key(n, 2)};
}

class FailureRegistryTest : public ::testing::Test {
 protected:
  os::FakeClock clock;
  recorder::FailureRegistry registry;
  model::Settings settings = model::default_settings("/rec");

  // Plants the identity under the key derived from the address, which is how the load then finds
  // it. The lock covers the insertion alone and is released before the load.
  recorder::TikTokRecovery known(const std::string& url) {
    {
      std::lock_guard lock(registry.mutex);
      registry.identities[recorder::stream_url_key(url)] = identity(7, clock.now());
    }
    auto r = recorder::load_tiktok_recovery(registry, "tiktok", settings, url);
    EXPECT_TRUE(r && r->identity);
    return *r;
  }
};

// The platform word must match exactly, including case and spaces. The retry setting is held
// between 1 and 3: 0 becomes 1, 2 stays, 10 becomes 3.
TEST_F(FailureRegistryTest, RecoveryOnlyForTikTokWithClampedLimit) {
  for (const char* word : {"TikTok", "tiktok ", "douyin"}) {
    EXPECT_FALSE(load_tiktok_recovery(registry, word, settings, "u")) << word;
  }
  struct Case {
    std::uint32_t setting, limit;
  };
  for (const Case c : {Case{0, 1}, Case{2, 2}, Case{10, 3}}) {
    settings.reconnect_max_attempts = c.setting;
    EXPECT_EQ(load_tiktok_recovery(registry, "tiktok", settings, "u")->attempt_limit, c.limit);
  }
  // The loop left the retry setting at 10, so the defaults are restored first. Without an identity
  // the label names no line, yet a cooldown of 60 s is still given.
  settings = model::default_settings("/rec");
  const auto fresh = *recorder::load_tiktok_recovery(registry, "tiktok", settings, "u");
  EXPECT_EQ(tiktok_recovery_label(fresh), "连接未能稳定建立；本轮重试 0/3；源：待重新获取");
  EXPECT_EQ(tiktok_recovery_cooldown(registry, fresh, clock.now()), 60u);
}

TEST_F(FailureRegistryTest, CooldownsDoubleAndAgeOut) {
  recorder::TikTokRecovery r = known("https://tk/line7");
  EXPECT_EQ(tiktok_recovery_label(r), "连接未能稳定建立；本轮重试 0/3；源：线路 7");
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 5; ++i) {
    got.push_back(recorder::tiktok_recovery_cooldown(registry, r, clock.now()));
    clock.advance(60s);
  }
  // Each request doubles the wait up to a cap of 300: 60, 120, 240, then 480 cut to 300. The 60 s
  // steps between requests are too short to reset it; the 1860 s before the last request are
  // enough.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{60, 120, 240, 300, 300}));
  clock.advance(1800s);
  EXPECT_EQ(tiktok_recovery_cooldown(registry, r, clock.now()), 60u);
}

TEST_F(FailureRegistryTest, RateLimitsAreNotCountedAndStablePartsClear) {
  recorder::TikTokRecovery r = known("https://tk/line7");
  // A 429 gives the full 300 s at once and leaves both maps empty, so the ordinary timeouts below
  // start from 60 again.
  recorder::note_tiktok_failure(registry, r, false, "HTTP error 429 Too Many Requests",
                                clock.now());
  EXPECT_EQ(r.last_kind, FailureKind::rate_limited);
  EXPECT_EQ(tiktok_recovery_cooldown(registry, r, clock.now()), 300u);
  EXPECT_TRUE(registry.failures.empty());
  EXPECT_TRUE(registry.cooldowns.empty());

  recorder::note_tiktok_failure(registry, r, false, "Connection timed out", clock.now());
  recorder::note_tiktok_failure(registry, r, false, "Connection timed out", clock.now());
  EXPECT_EQ(registry.failures.at(r.identity->failure_key).count, 2u);
  EXPECT_EQ(tiktok_recovery_cooldown(registry, r, clock.now()), 60u);
  EXPECT_EQ(tiktok_recovery_cooldown(registry, r, clock.now()), 120u);
  r.attempts_used = 2;
  // The true argument marks a part that ran stably: used attempts and old counts are cleared
  // first, then this failure is counted, hence 1 and not 0 or 3.
  recorder::note_tiktok_failure(registry, r, true, "Connection timed out", clock.now());
  EXPECT_EQ(r.attempts_used, 0u);
  EXPECT_EQ(registry.failures.at(r.identity->failure_key).count, 1u);
  EXPECT_EQ(tiktok_recovery_cooldown(registry, r, clock.now()), 60u);
  // A new stream address without a known identity drops the old one.
  tiktok_recovery_state(registry, r, "https://tk/unknown");
  EXPECT_FALSE(r.identity);
}

TEST_F(FailureRegistryTest, MapsStayBounded) {
  std::lock_guard lock(registry.mutex);
  for (int i = 0; i < 600; ++i) {
    recorder::StreamIdentity id = identity(0, clock.now());
    // Gives 600 distinct keys, from (0, 3) for i = 0 to (87, 5) for i = 599. The clock moves 1 s
    // per entry, so their ages differ and the oldest is well defined.
    id.failure_key =
        key(static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256 + 3));
    recorder::record_connection_failure(registry, id, clock.now());
    clock.advance(1s);
  }
  EXPECT_LE(registry.failures.size(), 512u);
  // The oldest went first: the first line is gone, the last is there.
  EXPECT_FALSE(registry.failures.contains(key(0, 3)));
  EXPECT_TRUE(registry.failures.contains(key(static_cast<std::uint8_t>(599 % 256), 599 / 256 + 3)));
}

}  // namespace
}  // namespace plumacast::core
