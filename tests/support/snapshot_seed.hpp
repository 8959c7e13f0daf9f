/*
 * Three loops fill rooms, recordings and event_logs inside one transaction, each reusing a single
 * prepared statement. Every value is computed from the row index by remainders, with no clock or
 * random source, which is what makes the rows repeatable. Recordings and events point back to
 * rooms by rebuilding the same id and name from the index modulo the room count. The first failing
 * step ends the seeding with its status.
 */
#pragma once
// A busy database for the snapshot: rooms, recordings and event rows with
// the texts a real one holds (Chinese names, paths, quotes, line breaks,
// control bytes in error details), written with plain SQL so the rows do
// not depend on the code under test. The same seed always gives the same
// rows.

#include <string>

#include <fmt/format.h>

#include "plumacast/base/error.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::test_support {

// With the defaults each room gets 25 events, rooms 0 to 99 get three recordings and the others
// two.
struct SnapshotSeed {
  int rooms = 200;
  int recordings = 500;
  int events = 5000;
};

inline base::Status seed_snapshot_rows(store::Store& store, const SnapshotSeed& seed = {}) {
  auto& db = store.db;
  if (auto st = db.execute("BEGIN"); !st) return st;
  auto room = db.prepare(
      "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,group_name,tags,"
      "notification_events,watch_schedule_enabled,watch_start_time,watch_end_time,last_error,"
      "avatar_url,created_at) VALUES(?1,?2,?3,?4,?5,?6,'OD',?7,?8,?9,?10,'08:00','23:30',?11,"
      "?12,?13)");
  if (!room) return base::fail(room.error());
  for (int i = 0; i < seed.rooms; ++i) {
    const std::string id = fmt::format("room-{:04}", i);
    // A braced list is evaluated left to right, so reset, binds and run happen in the order
    // written; all of them run before the loop below looks for a failure. Row 35, for example, is
    // a bigo room (35 % 3 is 2) with a failed check and an error text, since both hang on i % 5,
    // created on day 8 at 11:35. Days stay within 1 to 28, valid in any month.
    const base::Status steps[] = {
        room->reset(),
        room->bind_text(1, id),
        room->bind_text(2, fmt::format("主播「{}」 \"小{}\"", i, i % 7)),
        room->bind_text(3,
                        fmt::format("https://live.douyin.com/{}?from=share&x=\\{}", 700000 + i, i)),
        room->bind_text(4, i % 3 == 0 ? "douyin" : (i % 3 == 1 ? "kuaishou" : "bigo")),
        room->bind_text(5, i % 5 == 0 ? "检测失败" : "未开播"),
        room->bind_int64(6, i % 4 != 0),
        room->bind_text(7, i % 2 ? "晚间" : ""),
        room->bind_text(8, i % 3 ? "[\"带货\",\"美妆\"]" : "[]"),
        room->bind_text(9, i % 6 ? "[]" : "[\"live_start\",\"record_error\"]"),
        room->bind_int64(10, i % 9 == 0),
        room->bind_text(11, i % 5 == 0 ? fmt::format("连接超时\n\t(curl 28)\x01 第{}次", i) : ""),
        room->bind_text(12, fmt::format("https://p3.douyinpic.com/aweme/100x100/{}.jpeg", i)),
        room->bind_text(13,
                        fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", 1 + i % 28, i % 24, i % 60)),
        room->run(),
    };
    for (const auto& st : steps)
      if (!st) return st;
  }
  auto rec = db.prepare(
      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,ended_at,status,"
      "size_bytes,error,disconnect_count,integrity_status,parts) "
      "VALUES(?1,?2,?3,'douyin',?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  if (!rec) return base::fail(rec.error());
  for (int i = 0; i < seed.recordings; ++i) {
    // Wraps around the rooms: recording 203 belongs to room 3 of 200. With no rooms the divisor is
    // 1, which avoids a remainder by zero.
    const int r = i % (seed.rooms > 0 ? seed.rooms : 1);
    // Kept in a variable because finished rows use it as their end as well; recording 100 starts
    // on day 17 at 04:40:40.
    const std::string started =
        fmt::format("2026-02-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 28, i % 24, (i * 7) % 60, i % 60);
    // Every tenth row is still recording and has a null end. Row 13 is a failed one with an error
    // text and 14 * 37 = 518 MiB. The LL makes the size product 64-bit: the last default row, at
    // 18500 MiB, would overflow an int.
    const base::Status steps[] = {
        rec->reset(),
        rec->bind_text(1, fmt::format("rec-{:05}", i)),
        rec->bind_text(2, fmt::format("room-{:04}", r)),
        rec->bind_text(3, fmt::format("主播「{}」 \"小{}\"", r, r % 7)),
        rec->bind_text(4, fmt::format("/home/user/录像/主播{}/2026-02-{:02}_{:02}-00-00.mp4", r,
                                      1 + i % 28, i % 24)),
        rec->bind_text(5, started),
        i % 10 == 0 ? rec->bind_null(6) : rec->bind_text(6, started),
        rec->bind_text(7, i % 10 == 0 ? "录制中" : (i % 13 == 0 ? "失败" : "已完成")),
        rec->bind_int64(8, 1024LL * 1024 * (i + 1) * 37),
        rec->bind_text(9, i % 13 == 0 ? "ffmpeg 退出 (code 1): \"Connection reset\"\r\n" : ""),
        rec->bind_int64(10, i % 4),
        rec->bind_text(11, i % 2 ? "完整" : ""),
        rec->bind_text(12, i % 3 ? "[]" : fmt::format("[\"part{}.mp4\",\"part{}b.mp4\"]", i, i)),
        rec->run(),
    };
    for (const auto& st : steps)
      if (!st) return st;
  }
  auto ev = db.prepare(
      "INSERT INTO event_logs(timestamp,level,event,room_id,room_name,message,details) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!ev) return base::fail(ev.error());
  for (int i = 0; i < seed.events; ++i) {
    const int r = i % (seed.rooms > 0 ? seed.rooms : 1);
    // The index counts seconds of one day, so event 4999 falls at 01:23:19 and the hour wraps
    // after 86400 rows. Level, event name and details share i % 11: row 11 is an error with status
    // 503. The doubled braces are fmt's escape for literal ones, and a line break and a control
    // byte follow the JSON object.
    const base::Status steps[] = {
        ev->reset(),
        ev->bind_text(1, fmt::format("2026-03-01T{:02}:{:02}:{:02}Z", (i / 3600) % 24,
                                     (i / 60) % 60, i % 60)),
        ev->bind_text(2, i % 11 == 0 ? "error" : "info"),
        ev->bind_text(3, i % 11 == 0 ? "check_failed" : "live_check"),
        ev->bind_text(4, fmt::format("room-{:04}", r)),
        ev->bind_text(5, fmt::format("主播「{}」", r)),
        ev->bind_text(6, fmt::format("[检测] 第 {} 次检测：未开播，{} 秒后重试", i, 30 + i % 90)),
        ev->bind_text(7, i % 11 == 0
                             ? fmt::format("{{\"status\":{},\"path\":\"C:\\\\tmp\\\\{}\"}}\n\x1f",
                                           500 + i % 4, i)
                             : ""),
        ev->run(),
    };
    for (const auto& st : steps)
      if (!st) return st;
  }
  // Other connections see the rows only from here on, all at once; a failing commit is the
  // caller's result.
  return db.execute("COMMIT");
}

}  // namespace plumacast::test_support
