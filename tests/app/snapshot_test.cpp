/*
 * Exercises build_snapshot against a migrated database in a temporary folder. Tests put rows into
 * the store under its lock, or write tasks, queue entries and running sessions straight into the
 * core state, then build a snapshot and check its fields. Store locks taken for setup sit in their
 * own block or helper, so they are released before build_snapshot runs on the same core. The final
 * test also turns a large snapshot into JSON and compares the text with nlohmann's output.
 */
#include "plumacast/app/snapshot.hpp"
#include "../support/folder_app.hpp"
#include "../support/snapshot_seed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "plumacast/base/time.hpp"
#include "plumacast/model/snapshot.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::app {
namespace {

using NoWindows = test_support::NoFolderApp;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders apart when several test processes run at once.
    dir_ = std::filesystem::temp_directory_path() /
           ("plumacast-snapshot-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a run that died could still hold an old
    // database.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "rec");
    auto opened = store::migrate_database(dir_ / "plumacast.db", (dir_ / "rec").string());
    // A failure here returns before core_ is set. GoogleTest then skips the test body but still
    // calls TearDown, where resetting a null pointer does nothing.
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<NoWindows>(), std::move(*opened));
  }
  void TearDown() override {
    // The fixture gives up its hold on the core state, which was handed the database, before the
    // files are deleted.
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A failed ASSERT returns from this helper only; the calling test keeps running.
  void add_room(const std::string& source, bool auto_record) {
    store::RoomIdentity identity;
    auto lock = core_->store.lock();
    ASSERT_TRUE(store::insert_room_if_absent(*lock, identity, "主播", source, "douyin", "", "",
                                             auto_record));
  }

  // The returned task is the same object the map holds, so a test can set stop_phase or
  // recorded_us afterwards and the snapshot sees it. Entries are keyed by room, so a second call
  // for the same room replaces the first.
  std::shared_ptr<core::ActiveTask> add_active(const std::string& room, std::uint64_t bytes,
                                               std::string started_at) {
    auto task = std::make_shared<core::ActiveTask>();
    task->recording.recording_id = "rec-" + room;
    task->recording.room_id = room;
    task->recording.started_at = std::move(started_at);
    task->recording.size_bytes = bytes;
    task->progress = std::make_shared<core::ProgressState>();
    task->progress->data.media_time_us = 5'000'000;
    std::lock_guard lock(core_->active_recordings.mutex);
    core_->active_recordings.value[room] = task;
    return task;
  }

  std::filesystem::path dir_;
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(SnapshotTest, MonitorFlagFollowsAutoRecordRooms) {
  auto empty = build_snapshot(*core_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_FALSE(empty->monitor_enabled);
  EXPECT_TRUE(empty->watch_schedules.empty());
  EXPECT_TRUE(empty->monitor_states.empty());
  // Expected while the test itself has stored no parser_version; ParserVersionComesFromAppState
  // covers a stored one.
  EXPECT_EQ(empty->parser_status.current_version, "4.0.10");
  EXPECT_EQ(empty->templates.size(), 3u);

  add_room("https://live.douyin.com/1", false);
  // A running recording must not switch the flag on by itself: the only room so far has
  // auto_record false.
  add_active("r-manual", 10, base::timefmt::now_rfc3339());
  auto manual = build_snapshot(*core_);
  ASSERT_TRUE(manual);
  EXPECT_FALSE(manual->monitor_enabled);
  ASSERT_EQ(manual->watch_schedules.size(), 1u);
  EXPECT_EQ(manual->watch_schedules[0].label, "值守中");
  // One auto-record room among two is enough to raise the flag.
  add_room("https://live.douyin.com/2", true);
  EXPECT_TRUE(build_snapshot(*core_)->monitor_enabled);
}

TEST_F(SnapshotTest, ActiveEntriesComposeWrittenMediaBitrateAndPhase) {
  // 1024 and 1025 bytes sit on either side of the limit: media counts as written only above 1024.
  add_active("a", 1024, "2020-01-01T00:00:00+00:00");
  auto b = add_active("b", 1025, "2999-01-01T00:00:00+00:00");  // start in the future
  b->stop_phase = 4;
  auto c = add_active("c", 2000, "not a time");
  c->recorded_us = 7'500'000;
  {
    auto lock = core_->store.lock();
    model::Recording row;
    // The row belongs to task c through this id, which add_active builds as "rec-" plus the room.
    row.id = "rec-c";
    row.room_id = "c";
    row.started_at = "2020-01-01T00:00:00+00:00";
    row.ended_at = "2020-01-01T00:00:10+00:00";
    row.status = "校验中";
    ASSERT_TRUE(store::insert_recording(*lock, row));
  }
  // Gives c a phase as well as a stored status, so that the two compete for finishing_status.
  c->stop_phase = 9;
  auto snap = build_snapshot(*core_);
  ASSERT_TRUE(snap) << snap.error().message;
  // The entries are read by position below, so the test also relies on the order a, b, c.
  ASSERT_EQ(snap->active.size(), 3u);
  const auto& a = snap->active[0];
  EXPECT_FALSE(a.has_written_media);  // 1024 bytes are only a header
  EXPECT_EQ(a.health_status, "disabled");
  EXPECT_EQ(a.health_label, "健康监控未开启");
  const auto& bb = snap->active[1];
  EXPECT_TRUE(bb.has_written_media);
  // A start in the future leaves no positive elapsed time, so the rate is 1025 * 8 = 8200 bits
  // over one second.
  EXPECT_EQ(bb.bitrate_bps, 1025u * 8);  // divides by 1
  EXPECT_EQ(bb.finishing_status, "磁盘切换中");
  const auto& cc = snap->active[2];
  // 7'500'000 microseconds are cut down to 7 whole seconds. The media time of 5 seconds set by
  // add_active is not what shows here.
  EXPECT_EQ(cc.recorded_seconds, 7u);
  // The row's own times are ten seconds apart and would give 1600; the expected 16000 shows that
  // they are not used for the rate.
  EXPECT_EQ(cc.bitrate_bps, 2000u * 8);      // no parsable start: d = 1
  EXPECT_EQ(cc.finishing_status, "校验中");  // the row's status wins over the phase
  EXPECT_EQ(cc.ended_at, std::optional<std::string>("2020-01-01T00:00:10+00:00"));
}

TEST_F(SnapshotTest, DiskFiguresOfTheRecordingFolder) {
  auto snap = build_snapshot(*core_);
  ASSERT_TRUE(snap);
  EXPECT_GT(snap->available_space_bytes, 0u);
  EXPECT_EQ(snap->disk_space_error, "");
  // Removing the folder between two builds shows that a failed disk query does not fail the
  // snapshot. Space reads 0, yet low_disk_space stays false, because unknown space is reported
  // through the error text and not as a shortage.
  std::filesystem::remove_all(dir_ / "rec");
  auto missing = build_snapshot(*core_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->available_space_bytes, 0u);
  EXPECT_FALSE(missing->low_disk_space);
  EXPECT_EQ(missing->disk_space_error, "磁盘状态异常/未知：No such file or directory");
}

TEST_F(SnapshotTest, ProductFailureDegradesTheBlockAndIsLoggedOncePerMinute) {
  {
    auto lock = core_->store.lock();
    // With these tables gone the product queries fail while the rest of the database still
    // answers.
    ASSERT_TRUE(lock->db.execute_batch(
        "DROP TABLE product_events; DROP TABLE product_capture_gaps;"
        "DROP TABLE product_catalog; DROP TABLE product_delivery_checkpoints;"
        "DROP TABLE product_delivery_retries; DROP TABLE product_monitor_sessions;"));
  }
  // Three builds in quick succession meet the same error, but only the first may add a log row;
  // the count after the loop must be 1.
  for (int i = 0; i < 3; ++i) {
    auto snap = build_snapshot(*core_);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->product_feature.login_status, "degraded");
    EXPECT_EQ(snap->product_feature.observer_limit, 2u);
  }
  // Taken only after the loop, since the lock is then held to the end of the test.
  auto lock = core_->store.lock();
  auto events = store::recent_event_logs(*lock, 100);
  ASSERT_TRUE(events);
  int rows = 0;
  // Each comparison adds 1 for a matching event and 0 otherwise.
  for (const auto& e : *events) rows += e.event == "product_snapshot_error";
  EXPECT_EQ(rows, 1);
}

// The runtime part of the product block: the running count and the queue
// in order with its labels and whole waiting seconds on the core's clock.
TEST_F(SnapshotTest, ProductRuntimeFillsRunningCountAndQueue) {
  os::FakeClock clock;
  // Waiting times are measured on the core's clock, so it has to be the one that stamped
  // created_at; otherwise the exact 75 seconds below could not be expected.
  core_->use_clock(clock);
  core::QueuedProductStart slot;
  slot.recording_id = "rec-a";
  slot.room_id = "a";
  slot.room_name = "主播甲";
  slot.manually_requested = true;
  slot.created_at = clock.now();
  // The clones keep created_at and the room, so the entries differ only in id, request flag and
  // wait kind.
  core::QueuedProductStart login = slot.clone();
  login.recording_id = "rec-b";
  login.manually_requested = false;
  login.wait_kind = core::QueueWaitKind::awaiting_login;
  core::QueuedProductStart recovery = slot.clone();
  recovery.recording_id = "rec-c";
  recovery.wait_kind = core::QueueWaitKind::awaiting_recovery;
  core_->product_queue.value = {slot, login, recovery};
  core_->product_running.value["rec-x"] = core::RunningProductSession{};
  // 75'900 ms is 75.9 seconds and must show as 75: the wait is cut, not rounded.
  clock.advance(std::chrono::milliseconds(75'900));
  auto snap = build_snapshot(*core_);
  ASSERT_TRUE(snap) << snap.error().message;
  const auto& block = snap->product_feature;
  EXPECT_EQ(block.running_count, 1u);
  ASSERT_EQ(block.queued_sessions.size(), 3u);
  // The first slot keeps its default wait_kind, which yields the label for waiting on a free
  // monitoring place.
  EXPECT_EQ(block.queued_sessions[0],
            (model::QueuedProductSession{"rec-a", "a", "主播甲", true, "等待商品监控名额", 75}));
  EXPECT_EQ(block.queued_sessions[1].status_label, "等待登录后恢复");
  EXPECT_FALSE(block.queued_sessions[1].manually_requested);
  EXPECT_EQ(block.queued_sessions[2].status_label, "等待恢复商品采集");
}

TEST_F(SnapshotTest, ParserVersionComesFromAppState) {
  {
    auto lock = core_->store.lock();
    // The stored value must win over the "4.0.10" that the first test sees.
    ASSERT_TRUE(store::set_app_state(*lock, "parser_version", "5.1.0"));
  }
  EXPECT_EQ(build_snapshot(*core_)->parser_status.current_version, "5.1.0");
}

// The reply of a busy database: the newest rows of each list in order, and
// text that any JSON reader gives back unchanged (nlohmann's own writer
// produces exactly the same bytes from what it parsed).
TEST_F(SnapshotTest, BusyDatabaseReplyIsCanonicalJsonOfTheNewestRows) {
  {
    auto lock = core_->store.lock();
    ASSERT_TRUE(test_support::seed_snapshot_rows(*lock));
  }
  auto snap = build_snapshot(*core_);
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_EQ(snap->rooms.size(), 200u);
  ASSERT_EQ(snap->recordings.size(), 500u);
  ASSERT_EQ(snap->event_logs.size(), 500u);
  // Ids 5000 down to 4501 are exactly 500 rows, so the list holds the newest ones, newest first.
  EXPECT_EQ(snap->event_logs.front().id, 5000);
  EXPECT_EQ(snap->event_logs.back().id, 4501);
  // Equal neighbours are allowed, since rows may share a timestamp.
  for (std::size_t i = 1; i < snap->recordings.size(); ++i)
    ASSERT_GE(snap->recordings[i - 1].started_at, snap->recordings[i].started_at) << i;
  for (std::size_t i = 1; i < snap->rooms.size(); ++i)
    ASSERT_GE(snap->rooms[i - 1].created_at, snap->rooms[i].created_at) << i;

  const std::string reply = model::snapshot_to_json(*snap);
  // ordered_json keeps members in the order they were read. Plain nlohmann::json sorts its keys,
  // and the dump could then differ from the reply.
  auto parsed = nlohmann::ordered_json::parse(reply);
  EXPECT_EQ(parsed.dump(), reply);
  // A room inside the reply must have as many members as the same room serialised alone.
  EXPECT_EQ(parsed["rooms"][0].size(),
            base::json::parse(base::json::to_string(snap->rooms[0]))->size());
  EXPECT_EQ(parsed["event_logs"][0]["details"].get<std::string>(), snap->event_logs[0].details);
  // Setting this variable to a path keeps the reply as a file; binary mode stops newline
  // translation from changing its bytes.
  if (const char* keep = std::getenv("PLUMACAST_KEEP_SNAPSHOT_REPLY")) {
    std::ofstream(keep, std::ios::binary) << reply;
  }
}

}  // namespace
}  // namespace plumacast::app
