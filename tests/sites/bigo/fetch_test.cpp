/*
 * Drives log_fetch_mode on a fake clock and checks its two effects: the latest status kept for
 * each room and the rows written to event_logs. The statuses live outside the fixture, so they are
 * cleared before and after each test to keep one test's rooms out of the next. The tests read the
 * statuses through fetch_statuses and the rows through SQL, since a call may update the status
 * without adding a row.
 */
#include "plumacast/sites/bigo/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../../core/command_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;

class BigoFetchTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    core().clock = &clock_;
    sites::bigo::reset_fetch_statuses();
  }
  void TearDown() override { sites::bigo::reset_fetch_statuses(); }

  void log(std::string_view outcome, std::string_view message,
           std::string_view method = "anonymous", std::string_view room = "r1") {
    sites::bigo::log_fetch_mode(&core(), room, "主播", method, outcome, message);
  }
  std::string rows() {
    return sql(
        "SELECT level||'|'||event||'|'||room_id||'|'||message FROM event_logs "
        "WHERE event='bigo_fetch' ORDER BY id;");
  }
  int row_count() {
    // std::stoi stops at the newline that follows the number in the query output.
    return std::stoi(sql("SELECT count(*) FROM event_logs WHERE event='bigo_fetch';"));
  }

  os::FakeClock clock_;
};

constexpr std::string_view kOffline = "匿名获取 · BIGO已确认主播未开播";
constexpr std::string_view kLive = "匿名获取 · BIGO已获取直播源";

TEST_F(BigoFetchTest, FetchingIsStoredButNeverLogged) {
  log("fetching", "正在确认 BIGO 官方直播状态");
  EXPECT_EQ(row_count(), 0);
  auto list = sites::bigo::fetch_statuses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].outcome, "fetching");
  EXPECT_EQ(list[0].checked_at, "2026-01-01T00:00:00+00:00");
  log("live", kLive);
  // The row puts the site and the method label in front of the message. kLive already begins with
  // that label, so it appears twice.
  EXPECT_EQ(rows(), "info|bigo_fetch|r1|BIGO · 匿名获取 · " + std::string(kLive) + "\n");
}

TEST_F(BigoFetchTest, AnUnchangedResultIsLoggedAgainOnlyAfter300Seconds) {
  // Every check stores "fetching" first, so the result is a change each time.
  for (int check = 0; check < 6; ++check) {
    log("fetching", "正在确认 BIGO 官方直播状态");
    log("offline", kOffline);
    clock_.advance(60s);
  }
  // Logged at 0 s and at 300 s.
  EXPECT_EQ(row_count(), 2);
  auto list = sites::bigo::fetch_statuses();
  ASSERT_EQ(list.size(), 1u);
  // The clock stands at 360 s by now, but the last check was made at 300 s.
  EXPECT_EQ(list[0].checked_at, "2026-01-01T00:05:00+00:00");
}

TEST_F(BigoFetchTest, AlternatingResultsAreLoggedEveryTime) {
  for (int i = 0; i < 4; ++i) {
    log("fetching", "正在确认 BIGO 官方直播状态");
    log(i % 2 ? "offline" : "live", i % 2 ? kOffline : kLive);
    clock_.advance(1s);
  }
  // The results are one second apart, yet each differs from the one logged before it, so the 300 s
  // wait does not apply.
  EXPECT_EQ(row_count(), 4);
  log("login", "BIGO需要登录：请到“登陆 → BIGO登录”完成登录后重试", "paused");
  EXPECT_EQ(sql("SELECT level||'|'||message FROM event_logs ORDER BY id DESC LIMIT 1;"),
            "warning|BIGO · 等待登录处理 · BIGO需要登录：请到“登陆 → BIGO登录”完成登录后重试\n");
}

TEST_F(BigoFetchTest, The257thRoomEvictsTheOldest) {
  for (int i = 0; i < 256; ++i) {
    log("fetching", "x", "anonymous", "room" + std::to_string(i));
    // One second between rooms gives each a different age, with room0 the oldest.
    clock_.advance(1s);
  }
  // A room already stored never evicts another.
  log("live", kLive, "anonymous", "room5");
  EXPECT_EQ(sites::bigo::fetch_statuses().size(), 256u);
  log("fetching", "x", "anonymous", "room256");
  auto list = sites::bigo::fetch_statuses();
  ASSERT_EQ(list.size(), 256u);
  const auto has = [&list](std::string_view id) {
    return std::any_of(list.begin(), list.end(), [id](auto& s) { return s.room_id == id; });
  };
  EXPECT_FALSE(has("room0"));
  // Had the update of room5 evicted a room, room1 would be missing too.
  EXPECT_TRUE(has("room1"));
  EXPECT_TRUE(has("room5"));
  EXPECT_TRUE(has("room256"));
}

TEST(BigoFetchLabels, MethodWords) {
  EXPECT_EQ(sites::bigo::method_label("anonymous"), "匿名获取");
  EXPECT_EQ(sites::bigo::method_label("session"), "登录会话获取");
  EXPECT_EQ(sites::bigo::method_label("paused"), "等待登录处理");
  EXPECT_EQ(sites::bigo::method_label(""), "等待登录处理");
}

}  // namespace
}  // namespace plumacast
