// The Douyin and TikTok write checks on timelines of progress readings: the
// tick is given the second it runs at and the readings the readers would
// have left, and the real store receives the room status and events.

#include "plumacast/recorder/write_confirmation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {
namespace {

// One step of a timeline: now is the second passed to tick, the rest goes into the progress data
// through read(). The Douyin cases leave frame at 0.
struct Reading {
  std::uint64_t now;
  std::uint64_t bytes;
  std::uint64_t media_us;
  std::uint64_t frame = 0;
};

class WriteCheckTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    add_room("r1");
    room_.id = "r1";
    room_.name = "主播 r1";
    // A status and an error that a confirmation would replace, so a silent confirmation can be
    // told from one that updates the room.
    sql("UPDATE rooms SET status='续录连接中', last_error='x' WHERE id='r1';");
  }
  // Tests call read() and set the stop cells after building a context, and the next tick must see
  // those changes, so the context has to refer to the fixture's members.
  recorder::ConfirmationContext ctx(bool restarted) {
    return {core(), room_, cells_, progress_, flags_, restarted};
  }
  void read(const Reading& r) {
    std::lock_guard lock(progress_.mutex);
    progress_.data.bytes_written = r.bytes;
    progress_.data.media_time_us = r.media_us;
    progress_.data.frame_count = r.frame;
  }
  // The inner query fixes the order by id before the names are joined. With no events the result
  // is just the newline, which is why the tests compare with "\n".
  std::string events() {
    return sql("SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs ORDER BY id);");
  }
  std::string room_status() { return sql("SELECT status || '|' || last_error FROM rooms;"); }

  model::Room room_;
  ActiveTask cells_;
  ProgressState progress_;
  recorder::WriteFlags flags_;
};

// Joint growth ticks: every second the file and the media time grow.
std::vector<Reading> growing(std::uint64_t from, std::uint64_t to, std::uint64_t base = 0) {
  std::vector<Reading> out;
  // Both ends are included: growing(0, 29) gives 30 readings, the first with 2000 bytes, media
  // time 1 and frame 1, already above the 1024 bytes that do not count as media.
  for (std::uint64_t t = from; t <= to; ++t)
    out.push_back({t, base + 2000 + t * 1000, base + 1 + t * 1000, base + t + 1});
  return out;
}

TEST_F(WriteCheckTest, DouyinWrittenAfterTwoSecondsOfJointGrowth) {
  // The silent pass must come first: the restarted pass rewrites the room row, and the row is not
  // reset between passes.
  for (bool restarted : {false, true}) {
    sql("DELETE FROM event_logs;");
    flags_ = {};
    recorder::DouyinWriteCheck check(0);
    auto c = ctx(restarted);
    read({0, 2000, 1});
    check.tick(c, 0);
    read({1, 3000, 2});
    check.tick(c, 1);
    // The first reading counts as growth from nothing, so two readings give two growths, yet one
    // second of streak is too short to confirm.
    EXPECT_EQ(check.joint_growths(), 2u);
    EXPECT_FALSE(check.written());
    // Written at the first tick two seconds after the streak start, with or
    // without growth in it.
    check.tick(c, 2);
    EXPECT_TRUE(check.written());
    EXPECT_TRUE(flags_.written_confirmed);
    if (restarted) {
      EXPECT_EQ(events(), "douyin_reconnect_written\n");
      EXPECT_EQ(room_status(), "录制中|\n");
    } else {
      // The first process of a recording confirms silently.
      EXPECT_EQ(events(), "\n");
      EXPECT_EQ(room_status(), "续录连接中|x\n");
    }
  }
}

TEST_F(WriteCheckTest, DouyinStreakAndStall) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::uint32_t growths;  // counted joint growths at the end
    bool stalled;
  } cases[] = {
      {"a pause of exactly 10 s keeps the streak", {{0, 2000, 1}, {10, 3000, 2}}, 2, false},
      {"a pause of 11 s restarts it", {{0, 2000, 1}, {11, 3000, 2}}, 1, false},
      {"1024 bytes are no media", {{0, 1000, 1}, {1, 1024, 2}}, 0, false},
      {"the file grows, the media time does not",
       {{0, 2000, 1}, {1, 3000, 1}, {50, 9000, 1}, {90, 10000, 1}},
       1,
       true},
      {"the media time grows, the file does not",
       {{0, 2000, 1}, {1, 2000, 5}, {89, 2000, 9}},
       1,
       false},
      {"no growth ever is the watch's case, not a stall", {{0, 0, 0}, {200, 0, 0}}, 0, false},
  };
  for (const auto& c : cases) {
    // A stalled case leaves cause 4 and phase 1 behind, and a pending cause would pause the check
    // of the next case.
    cells_.stop_cause = 0;
    cells_.stop_phase = 0;
    flags_ = {};
    recorder::DouyinWriteCheck check(0);
    auto cx = ctx(true);
    for (const auto& r : c.readings) {
      read(r);
      check.tick(cx, r.now);
    }
    EXPECT_EQ(check.joint_growths(), c.growths) << c.name;
    // The table brackets the limit: 89 s after the last joint growth is not a stall, 90 s is.
    // Growth of the file alone or of the media time alone does not move that last growth.
    EXPECT_EQ(check.stalled(), c.stalled) << c.name;
    // A stall asks for a stop with cause 4, the one that lets the recording continue, and not with
    // a cause that ends it.
    EXPECT_EQ(cells_.stop_cause.load(), c.stalled ? 4 : 0) << c.name;
    EXPECT_EQ(cells_.stop_phase.load(), c.stalled ? 1 : 0) << c.name;
  }
  // The log is kept across the cases, so this also shows that the cases without a stall wrote no
  // such event.
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='douyin_write_stalled';"), "1\n");
}

TEST_F(WriteCheckTest, DouyinStableAfterThirtySecondsWithThreeGrowths) {
  recorder::DouyinWriteCheck check(0);
  auto c = ctx(false);
  // Thirty growths, but the last comes 29 s after the first, one second short.
  for (const auto& r : growing(0, 29)) {
    read(r);
    check.tick(c, r.now);
  }
  EXPECT_FALSE(check.stable());
  // A tick without growth at 30 s does not mark it; the next growing one does.
  check.tick(c, 30);
  EXPECT_FALSE(check.stable());
  read({31, 100000, 100000});
  check.tick(c, 31);
  EXPECT_TRUE(check.stable());
  EXPECT_TRUE(flags_.stable);

  // Growths ten seconds apart keep one streak; two 30 s apart do not.
  for (std::uint64_t step : {10u, 30u}) {
    recorder::WriteFlags other_flags;
    // Has its own flags because flags_ was already marked stable above.
    recorder::ConfirmationContext other{core(), room_, cells_, progress_, other_flags, false};
    recorder::DouyinWriteCheck sparse(0);
    for (std::uint64_t t = 0; t <= 30; t += step) {
      read({t, 200000 + t * 1000, 200000 + t * 1000});
      sparse.tick(other, t);
    }
    EXPECT_EQ(sparse.stable(), step == 10) << step;
    EXPECT_EQ(sparse.joint_growths(), step == 10 ? 4u : 1u) << step;
  }
}

TEST_F(WriteCheckTest, DouyinPausesWhileAnotherCauseIsPending) {
  recorder::DouyinWriteCheck check(0);
  auto c = ctx(true);
  read({0, 2000, 1});
  check.tick(c, 0);
  cells_.stop_cause = 1;
  // 200 s without growth is far past the stall limit, so only the pending cause keeps the check
  // from stalling and from replacing cause 1 with its own.
  for (std::uint64_t t = 1; t <= 200; ++t) check.tick(c, t);
  EXPECT_FALSE(check.stalled());
  EXPECT_EQ(cells_.stop_cause.load(), 1);
  // A folder switch between parts pauses it too.
  cells_.stop_cause = 0;
  cells_.stop_phase = 4;
  check.tick(c, 201);
  EXPECT_FALSE(check.stalled());
  // The context is a restarted one, so a confirmation would have been logged; the paused ticks do
  // not confirm either.
  EXPECT_EQ(events(), "\n");
}

class TikTokCheckTest : public WriteCheckTest {
 protected:
  void SetUp() override {
    WriteCheckTest::SetUp();
    // Frames are tracked for this process.
    progress_.data.frame_changed_at = std::chrono::steady_clock::now();
    recorder::StreamIdentity id;
    id.source_label = "线路 A";
    // Different key bytes keep the failure entry and the cooldown entry apart, so the check has to
    // clear each by its own key.
    id.failure_key[0] = 0x51;
    id.cooldown_key[0] = 0x52;
    recovery_.identity = id;
    auto& reg = recorder::failure_registry();
    std::lock_guard lock(reg.mutex);
    const auto now = std::chrono::steady_clock::now();
    // The registry outlives a test, so each SetUp puts both entries back, even after a test that
    // cleared them.
    reg.failures[id.failure_key] = FailureEntry{now, 3};
    reg.cooldowns[id.cooldown_key] = FailureEntry{now, 2};
  }
  // True while either entry is left, so a false result proves that both are gone.
  bool line_remembered() {
    auto& reg = recorder::failure_registry();
    std::lock_guard lock(reg.mutex);
    return reg.failures.contains(recovery_.identity->failure_key) ||
           reg.cooldowns.contains(recovery_.identity->cooldown_key);
  }
  recorder::TikTokRecovery recovery_;
};

TEST_F(TikTokCheckTest, FirstValidMediaIsWrittenAtOnce) {
  recorder::TikTokStableCheck check;
  auto c = ctx(false);
  // 1025 bytes is the smallest size above the 1024 limit. One tick is enough here, without the two
  // seconds of streak that Douyin needs, and the room status changes even for a first process.
  read({5, 1025, 1, 7});
  check.tick(c, recovery_, 5);
  EXPECT_TRUE(check.written());
  EXPECT_TRUE(flags_.written_confirmed);
  EXPECT_EQ(room_status(), "录制中|\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='tk_record_written';"),
            "TK 已确认写入有效媒体\n");

  recorder::TikTokStableCheck again;
  recorder::WriteFlags f;
  recorder::ConfirmationContext restarted{core(), room_, cells_, progress_, f, true};
  read({0, 0, 0, 0});
  again.tick(restarted, recovery_, 0);
  read({1, 5000, 10, 8});
  again.tick(restarted, recovery_, 1);
  EXPECT_TRUE(again.written());
  // The log also holds the message of the first check, so the text is searched for in the joined
  // messages instead of compared whole.
  EXPECT_NE(sql("SELECT group_concat(message) FROM event_logs WHERE event='tk_record_written';")
                .find("TK 续录已确认恢复有效写入"),
            std::string::npos);
}

TEST_F(TikTokCheckTest, AudioWithoutNewFramesIsNoGrowth) {
  recorder::TikTokStableCheck check;
  auto c = ctx(true);
  read({0, 2000, 1, 9});
  check.tick(c, recovery_, 0);
  ASSERT_TRUE(check.written());
  read({1, 3000, 2, 10});
  check.tick(c, recovery_, 1);
  EXPECT_TRUE(check.streak());
  // The frame number stays while the audio grows.
  for (std::uint64_t t = 2; t <= 11; ++t) {
    read({t, 3000 + t * 1000, 2 + t * 1000, 10});
    check.tick(c, recovery_, t);
  }
  EXPECT_TRUE(check.streak());  // 10 s since the last growth
  read({12, 20000, 20000, 10});
  check.tick(c, recovery_, 12);
  EXPECT_FALSE(check.streak());  // 11 s

  // Not written yet and frames stand still: it stays unwritten.
  recorder::TikTokStableCheck silent;
  recorder::WriteFlags f;
  recorder::ConfirmationContext other{core(), room_, cells_, progress_, f, true};
  // The frame stays 0 through all 21 readings, so growing bytes and media time alone never confirm
  // the write.
  for (std::uint64_t t = 0; t <= 20; ++t) {
    read({t, 2000 + t * 1000, 1 + t * 1000, 0});
    silent.tick(other, recovery_, t);
  }
  EXPECT_FALSE(silent.written());
  EXPECT_FALSE(f.written_confirmed);
}

TEST_F(TikTokCheckTest, SixtySecondsOfGrowthClearTheLineOnce) {
  recorder::TikTokStableCheck check;
  auto c = ctx(true);
  for (const auto& r : growing(0, 59)) {
    read(r);
    check.tick(c, recovery_, r.now);
  }
  EXPECT_FALSE(check.stable());
  EXPECT_TRUE(line_remembered());
  // The streak reaches 60 s at the first of these ticks. Going on to 120, another 60 s later,
  // shows that the stable event is not logged again.
  for (const auto& r : growing(60, 120)) {
    read(r);
    check.tick(c, recovery_, r.now);
  }
  EXPECT_TRUE(check.stable());
  EXPECT_TRUE(flags_.stable);
  EXPECT_FALSE(line_remembered());
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='tk_record_stable';"), "1\n");
}

TEST_F(TikTokCheckTest, AGapRestartsTheStableStreak) {
  recorder::TikTokStableCheck check;
  auto c = ctx(true);
  for (const auto& r : growing(0, 40)) {
    read(r);
    check.tick(c, recovery_, r.now);
  }
  // Eleven seconds without growth, then growth again: the 60 s count anew.
  for (const auto& r : growing(52, 110, 10000000)) {
    read(r);
    check.tick(c, recovery_, r.now);
  }
  EXPECT_FALSE(check.stable());
  read({112, 90000000, 90000000, 90000000});
  check.tick(c, recovery_, 112);
  EXPECT_TRUE(check.stable());
}

TEST_F(TikTokCheckTest, AStopCausePausesTheCheck) {
  recorder::TikTokStableCheck check;
  auto c = ctx(false);
  cells_.stop_cause = 6;
  // This one reading stays in place for all three ticks. The paused ticks must not use up its
  // growth, or the last tick would have nothing to confirm.
  read({0, 5000, 5, 3});
  check.tick(c, recovery_, 0);
  EXPECT_FALSE(check.written());
  cells_.stop_cause = 0;
  // An exiting core pauses the check just as a stop cause does, even with the cause back at 0.
  core().exiting = true;
  check.tick(c, recovery_, 1);
  EXPECT_FALSE(check.written());
  core().exiting = false;
  check.tick(c, recovery_, 2);
  EXPECT_TRUE(check.written());
}

}  // namespace
}  // namespace plumacast::core
