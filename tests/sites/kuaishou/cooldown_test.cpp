#include "plumacast/sites/kuaishou/cooldown.hpp"

#include <gtest/gtest.h>

namespace plumacast::sites::kuaishou {
namespace {

using namespace std::chrono_literals;

const os::SteadyTime kStart = os::SteadyTime{} + 100000s;
const std::string kCooldownRoom = "https://live.kuaishou.com/u/abc";

os::Duration length(const KuaishouCooldowns& c, const std::string& key) {
  const auto& e = c.at(key);
  return e.until - e.registered_at;
}

TEST(KuaishouCooldown, GrowsPerStrikeUnderOneGenerationAndRestarts) {
  KuaishouCooldowns c;
  auto now = kStart;
  const os::Duration expected[] = {60s, 120s, 240s, 300s, 300s, 300s};
  for (const auto& e : expected) {
    kuaishou_cooldown_register(c, kCooldownRoom, 0, "网页：连接失败", now);
    EXPECT_EQ(length(c, kCooldownRoom), e);
    now += 10s;
  }
  // A changed session starts again and is not refused by the old entry.
  kuaishou_cooldown_register(c, kCooldownRoom, 0, "x", now);
  EXPECT_TRUE(kuaishou_cooldown_message(c, kCooldownRoom, 0, now));
  EXPECT_FALSE(kuaishou_cooldown_message(c, kCooldownRoom, 3, now));
  kuaishou_cooldown_register(c, kCooldownRoom, 3, "x", now);
  EXPECT_EQ(length(c, kCooldownRoom), 60s);
  // 1800 s after the last registration the entry is gone: 60 s again.
  kuaishou_cooldown_register(c, kCooldownRoom, 3, "x", now + 10s);
  EXPECT_EQ(length(c, kCooldownRoom), 120s);
  now += 10s + 1800s;
  EXPECT_FALSE(kuaishou_cooldown_message(c, kCooldownRoom, 3, now));
  EXPECT_TRUE(c.empty());
  kuaishou_cooldown_register(c, kCooldownRoom, 3, "x", now);
  EXPECT_EQ(length(c, kCooldownRoom), 60s);
}

TEST(KuaishouCooldown, RefusalTextQuotesTheCutReasonUntilTheEnd) {
  KuaishouCooldowns c;
  std::string reason;
  for (int i = 0; i < 600; ++i) reason += (i < 450 ? "验" : "x");
  kuaishou_cooldown_register(c, kCooldownRoom, 0, reason, kStart);
  std::string cut;
  for (int i = 0; i < 450; ++i) cut += "验";
  EXPECT_EQ(kuaishou_cooldown_message(c, kCooldownRoom, 0, kStart + 59s),
            "快手检测暂未确认，该直播间冷却中；上次原因：" + cut + "；任务已保留，将自动重试");
  EXPECT_FALSE(kuaishou_cooldown_message(c, kCooldownRoom, 0, kStart + 60s));
  EXPECT_FALSE(kuaishou_cooldown_message(c, "https://live.kuaishou.com/u/other", 0, kStart));
  EXPECT_EQ(c.size(), 1u);  // expired, but kept for its strikes
}

TEST(KuaishouCooldown, A257thRoomEvictsTheEarliest) {
  KuaishouCooldowns c;
  for (int i = 0; i < 256; ++i) {
    kuaishou_cooldown_register(c, "room" + std::to_string(i), 0, "r", kStart + i * 1ms);
  }
  kuaishou_cooldown_register(c, "room7", 0, "r", kStart + 1s);  // held: evicts nothing
  EXPECT_EQ(c.size(), 256u);
  EXPECT_TRUE(c.contains("room0"));
  kuaishou_cooldown_register(c, "room256", 0, "r", kStart + 2s);
  EXPECT_EQ(c.size(), 256u);
  EXPECT_FALSE(c.contains("room0"));
  EXPECT_TRUE(c.contains("room1"));
  EXPECT_TRUE(c.contains("room256"));
}

TEST(KuaishouCooldown, ChannelOrder) {
  using C = KuaishouChannel;
  EXPECT_EQ(kuaishou_channel_order(C::helper), (std::array{C::helper, C::page, C::probe}));
  EXPECT_EQ(kuaishou_channel_order(C::page), (std::array{C::page, C::helper, C::probe}));
  EXPECT_EQ(kuaishou_channel_order(C::probe), (std::array{C::probe, C::helper, C::page}));
  EXPECT_EQ(kuaishou_channel_name(C::probe), "浏览器");
}

}  // namespace
}  // namespace plumacast::sites::kuaishou
