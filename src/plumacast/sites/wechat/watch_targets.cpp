/*
 * Stores each watched home page as a pair of SQLite rows: a room recognised by its source, and a
 * side row with the name and check interval. Adding checks the input, the name and the number of
 * listed targets, then writes both rows in one transaction. Rebinding writes the side row alone,
 * creating it when the room has none. Listing starts from the rooms, so one without a side row
 * still shows up. No function here takes the store lock; the caller holds it throughout.
 */
#include "plumacast/sites/wechat/watch_targets.hpp"

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/wechat_watch_rows.hpp"

namespace plumacast::sites::wechat {

namespace {

constexpr std::size_t kMaxNameChars = 80;

// Run before every add and rebind. IF NOT EXISTS leaves a table already there as it is, so an edit
// to these columns would not reach existing databases.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS wechat_watch_targets("
    "room_id TEXT PRIMARY KEY REFERENCES rooms(id) ON DELETE CASCADE,"
    "name TEXT NOT NULL UNIQUE,"
    "interval_seconds INTEGER NOT NULL,"
    "created_at TEXT NOT NULL)";

base::Result<bool> table_exists(store::Store& db, std::string_view table) {
  auto st = db.db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st) return base::fail(std::move(st.error()));
  if (auto b = st->bind_text(1, table); !b) return base::fail(std::move(b.error()));
  auto row = st->step();
  if (!row) return base::fail(std::move(row.error()));
  return *row;
}

// Whether a target row other than `except_room` carries the name.
base::Result<bool> name_taken(store::Store& db, std::string_view name,
                              std::string_view except_room) {
  // The second condition leaves out the room being rebound, so it may keep its own name.
  auto st = db.db.prepare("SELECT 1 FROM wechat_watch_targets WHERE name=?1 AND room_id<>?2");
  if (!st) return base::fail(std::move(st.error()));
  if (auto b = st->bind_text(1, name); !b) return base::fail(std::move(b.error()));
  if (auto b = st->bind_text(2, except_room); !b) return base::fail(std::move(b.error()));
  auto row = st->step();
  if (!row) return base::fail(std::move(row.error()));
  return *row;
}

}  // namespace

bool is_valid_target_name(std::string_view name) {
  // The UTF-8 test comes first so that trimming, counting and decoding work on well-formed text.
  if (name.empty() || !base::text::is_valid_utf8(name) || base::text::trim(name) != name)
    return false;
  if (base::text::char_count(name) > kMaxNameChars) return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    // next_code_point takes one character off the front of rest, which is what ends the loop.
    // Codes 127 to 159 are refused like those below 32, and so are bidirectional controls, which
    // can make a name display in another order than it is stored.
    auto c = resolve::text::next_code_point(rest);
    if (!c || *c < 32 || (*c >= 127 && *c < 160) || base::text::is_bidi_control(*c)) return false;
  }
  return true;
}

bool is_valid_interval(std::uint64_t seconds) {
  // Both ends are allowed: 3600 passes, 3601 does not. kIntervalRuleText spells the bounds out, so
  // it must change with them.
  return seconds >= static_cast<std::uint64_t>(store::kMinIntervalSeconds) &&
         seconds <= kMaxIntervalSeconds;
}

base::Result<std::string> add_target(store::Store& db, std::string_view name,
                                     std::uint64_t interval) {
  if (!is_valid_target_name(name)) return base::fail(std::string(kNameRuleText));
  if (!is_valid_interval(interval)) return base::fail(std::string(kIntervalRuleText));
  // Needed before name_taken, whose query cannot be prepared without the table. It runs outside
  // the transaction, so a refusal further down can leave an empty table, which list_targets
  // handles.
  if (auto st = db.db.execute(kCreateTable); !st) return base::fail(std::move(st.error()));
  auto taken = name_taken(db, name, "");
  if (!taken) return base::fail(std::move(taken.error()));
  if (*taken) return base::fail("该昵称已存在视频号值守任务，请使用重新绑定，勿重复添加同名主播");
  auto listed = list_targets(db);
  if (!listed) return base::fail(std::move(listed.error()));
  // Rooms without a side row count too. With 4 listed the add goes on and makes 5; with 5 it is
  // refused.
  if (listed->size() >= kMaxTargets) {
    return base::fail("当前最多保存5个视频号辅助值守任务；各目标串行检查");
  }
  auto settings = store::load_settings(db);
  if (!settings) return base::fail(std::move(settings.error()));
  const std::string id = base::ids::new_uuid_v4();

  // Both rows commit together. A room left without its side row would be listed with the fallback
  // interval instead of the requested one.
  auto tx = store::begin(db);
  if (!tx) return base::fail(std::move(tx.error()));
  {
    auto st = db.db.prepare(
        "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,record_format,"
        "group_name,tags,last_error,created_at,stable_account_id) "
        "VALUES(?1,?2,?3,'wechat','未检测',0,?4,?5,'','[]','',?6,?7)");
    if (!st) return base::fail(std::move(st.error()));
    for (auto b :
         {st->bind_text(1, id), st->bind_text(2, name), st->bind_text(3, "wechat-watch://" + id),
          st->bind_text(4, settings->quality), st->bind_text(5, settings->record_format),
          st->bind_text(6, base::timefmt::now_rfc3339()), st->bind_text(7, "wechat-watch:" + id)}) {
      if (!b) return base::fail(std::move(b.error()));  // the guard rolls back
    }
    if (auto r = st->run(); !r) return base::fail(std::move(r.error()));
  }
  {
    auto st = db.db.prepare(
        "INSERT INTO wechat_watch_targets(room_id,name,interval_seconds,created_at) "
        "VALUES(?1,?2,?3,?4)");
    if (!st) return base::fail(std::move(st.error()));
    for (auto b : {st->bind_text(1, id), st->bind_text(2, name), st->bind_u64_checked(3, interval),
                   st->bind_text(4, base::timefmt::now_rfc3339())}) {
      if (!b) return base::fail(std::move(b.error()));
    }
    if (auto r = st->run(); !r) return base::fail(std::move(r.error()));
  }
  if (auto st = store::commit(*tx); !st) return base::fail(std::move(st.error()));
  return id;
}

base::Result<std::vector<WatchTarget>> list_targets(store::Store& db) {
  auto has_targets = table_exists(db, "wechat_watch_targets");
  if (!has_targets) return base::fail(std::move(has_targets.error()));
  auto has_rooms = table_exists(db, "rooms");
  if (!has_rooms) return base::fail(std::move(has_rooms.error()));
  if (!*has_rooms) return std::vector<WatchTarget>{};
  // Both queries give the same four columns in the same order, since read_target_row reads either.
  // A watch room without a side row, such as one inserted by restore_backup, gets the room's own
  // name and 180 seconds.
  const std::string_view sql =
      *has_targets
          ? "SELECT r.id, COALESCE(t.name, r.name), COALESCE(t.interval_seconds, 180), "
            "r.auto_record FROM rooms r LEFT JOIN wechat_watch_targets t ON t.room_id = r.id "
            "WHERE r.platform = 'wechat' AND r.source LIKE 'wechat-watch://%' "
            "ORDER BY r.created_at, r.id"
          : "SELECT id, name, 180, auto_record FROM rooms "
            "WHERE platform = 'wechat' AND source LIKE 'wechat-watch://%' "
            "ORDER BY created_at, id";
  auto st = db.db.prepare(sql);
  if (!st) return base::fail(std::move(st.error()));
  return store::sqlite::collect_rows(*st, store::read_target_row);
}

base::Status rebind_target(store::Store& db, std::string_view room_id, std::string_view name,
                           std::uint64_t interval) {
  if (auto st = db.db.execute(kCreateTable); !st) return st;
  auto taken = name_taken(db, name, room_id);
  if (!taken) return base::fail(std::move(taken.error()));
  if (*taken) return base::fail("同名值守任务已存在，请先核对并移除重复任务");
  // On a conflict the bound created_at is ignored and the old one stays. rooms.name is not
  // touched; list_targets prefers the name stored here.
  auto st = db.db.prepare(
      "INSERT INTO wechat_watch_targets(room_id,name,interval_seconds,created_at) "
      "VALUES(?1,?2,?3,?4) ON CONFLICT(room_id) DO UPDATE SET name=excluded.name, "
      "interval_seconds=excluded.interval_seconds");
  if (!st) return base::fail(std::move(st.error()));
  for (auto b :
       {st->bind_text(1, room_id), st->bind_text(2, name), st->bind_u64_checked(3, interval),
        st->bind_text(4, base::timefmt::now_rfc3339())}) {
    if (!b) return b;
  }
  return st->run();
}

}  // namespace plumacast::sites::wechat
