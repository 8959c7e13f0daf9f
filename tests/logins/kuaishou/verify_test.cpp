/*
 * Checks how a pasted link becomes one canonical room address, and how fetch results become a
 * status list and event rows. The status tests feed log_fetch_mode, collect rows through a writer
 * they install and read the list back with fetch_statuses. The list belongs to no test object, so
 * the tests use separate room id prefixes. The writer captures a local vector by reference and
 * must be replaced by an empty one before that vector goes away.
 */
#include "plumacast/logins/kuaishou/verify.hpp"

#include <gtest/gtest.h>

namespace plumacast::logins::kuaishou {
namespace {

TEST(KuaishouVerify, CanonicalSource) {
  struct Case {
    std::string link;
    std::optional<std::string> expected;
  };
  // An accepted link loses its outer spaces and query, and a www profile link maps to the same
  // live address. User info, a port, another scheme or host, or a missing room name gives nullopt.
  const Case cases[] = {
      {" https://live.kuaishou.com/u/abc?x=1 ", "https://live.kuaishou.com/u/abc"},
      {"https://www.kuaishou.com/profile/abc", "https://live.kuaishou.com/u/abc"},
      {"live.kuaishou.com/u/abc", std::nullopt},  // no scheme
      {"https://a:b@live.kuaishou.com/u/abc", std::nullopt},
      {"https://live.kuaishou.com:8443/u/abc", std::nullopt},
      {"rtmp://live.kuaishou.com/u/abc", std::nullopt},
      {"https://live.kuaishou.com/", std::nullopt},
      {"https://example.com/u/abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_source(c.link), c.expected) << c.link;
}

TEST(KuaishouVerify, FetchStatusesListEveryRoomAndRowsFollowChanges) {
  std::vector<FetchEvent> rows;
  set_fetch_event_writer([&](const FetchEvent& e) { rows.push_back(e); });
  model::Room a;
  a.id = "fs-a";
  a.name = "甲";
  model::Room b;
  b.id = "fs-b";
  log_fetch_mode(a, "anonymous", "fetching", "正在获取直播状态");
  log_fetch_mode(a, "anonymous", "offline", "已确认未开播");
  log_fetch_mode(b, "anonymous", "fetching", "正在获取直播状态");
  log_fetch_mode(b, "anonymous", "error", "快手检测暂未确认");
  // The same outcome again, with a check in between, writes no row.
  log_fetch_mode(a, "anonymous", "fetching", "正在获取直播状态");
  log_fetch_mode(a, "anonymous", "offline", "已确认未开播");
  log_fetch_mode(a, "anonymous", "fetching", "正在获取直播状态");
  log_fetch_mode(a, "anonymous", "live", "已取得直播源");
  log_fetch_mode(a, "", "paused", "快手会话正在清除，请稍后；需要验证后请重新确认");
  set_fetch_event_writer({});

  // The rows are fs-a offline, fs-b error, fs-a live and fs-a paused. The fetching calls write
  // none, and do not make the repeated offline count as a change.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].level, "info");
  EXPECT_EQ(rows[0].room_id, "fs-a");
  EXPECT_EQ(rows[0].room_name, "甲");
  EXPECT_EQ(rows[1].level, "warning");
  EXPECT_EQ(rows[1].room_id, "fs-b");
  EXPECT_EQ(rows[2].message, "匿名获取 · 已取得直播源");
  EXPECT_EQ(rows[3].level, "warning");

  // Rooms from other tests may be listed too, so only this prefix counts. fs-a has one entry with
  // its latest state, still ahead of fs-b.
  std::vector<model::FetchStatus> mine;
  for (const auto& s : fetch_statuses()) {
    if (s.room_id.starts_with("fs-")) mine.push_back(s);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].room_id, "fs-a");
  EXPECT_EQ(mine[0].method, "");
  EXPECT_EQ(mine[0].outcome, "paused");
  EXPECT_EQ(mine[1].outcome, "error");
  EXPECT_FALSE(mine[1].checked_at.empty());
}

TEST(KuaishouVerify, ARowWhenMethodOutcomeOrMessageChanges) {
  std::vector<FetchEvent> rows;
  set_fetch_event_writer([&](const FetchEvent& e) { rows.push_back(e); });
  model::Room r;
  r.id = "rw-a";
  const std::string paused(
      "快手会话需要验证：会话已过期、线路变化或保存异常，请重新登录；也可退出会话恢复匿名获取");
  log_fetch_mode(r, "", "paused", paused);
  log_fetch_mode(r, "", "paused", paused);
  log_fetch_mode(r, "", "paused", "快手会话正在清除，请稍后；需要验证后请重新确认");
  log_fetch_mode(r, "anonymous", "offline", "已确认未开播");
  log_fetch_mode(r, "session", "offline", "已确认未开播");
  set_fetch_event_writer({});
  // Five calls give four rows: only the exact repeat is dropped. The second row differs in message
  // alone, the last in method alone.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].message, "快手获取已暂停 · " + paused);
  EXPECT_EQ(rows[0].level, "warning");
  EXPECT_EQ(rows[2].message, "匿名获取 · 已确认未开播");
  EXPECT_EQ(rows[3].message, "登录会话获取 · 已确认未开播");
  EXPECT_EQ(rows[3].level, "info");
}

TEST(KuaishouVerify, TheListKeeps1024RoomsAndASaveDropsPausedOnes) {
  auto count = [] { return fetch_statuses().size(); };
  model::Room r;
  // Ids run from 0 to 1024, so 1025 rooms meet a list of 1024.
  for (int i = 0; i <= 1024; ++i) {
    r.id = "ev-" + std::to_string(i);
    log_fetch_mode(r, "anonymous", "offline", "已确认未开播");
  }
  ASSERT_EQ(count(), 1024u);
  auto has = [](const std::string& id) {
    for (const auto& s : fetch_statuses())
      if (s.room_id == id) return true;
    return false;
  };
  EXPECT_TRUE(has("ev-1024"));
  // A room already listed evicts nothing.
  const auto before = fetch_statuses();
  log_fetch_mode(r, "anonymous", "live", "已取得直播源");
  EXPECT_EQ(count(), 1024u);
  for (const auto& s : before) EXPECT_TRUE(has(s.room_id)) << s.room_id;

  model::Room p;
  p.id = "ev-1000";
  log_fetch_mode(p, "", "paused", "快手会话正在清除，请稍后；需要验证后请重新确认");
  p.id = "ev-1001";
  log_fetch_mode(p, "session", "verification", "快手要求验证");
  // Drops the paused and the verification entry, so 1024 falls to 1022; ev-1002 is offline and
  // stays.
  clear_paused_statuses();
  EXPECT_FALSE(has("ev-1000"));
  EXPECT_FALSE(has("ev-1001"));
  EXPECT_TRUE(has("ev-1002"));
  EXPECT_EQ(count(), 1022u);
}

}  // namespace
}  // namespace plumacast::logins::kuaishou
