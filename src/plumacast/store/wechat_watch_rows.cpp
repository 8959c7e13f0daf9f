/*
 * Turns one joined row into a status record, stopping at the first column that fails to read;
 * binding state is not read from the row but set to unbound.
 */
#include "plumacast/store/wechat_watch_rows.hpp"

#include <algorithm>

namespace plumacast::store {

base::Result<model::WatchTargetStatus> read_target_row(const sqlite::Statement& row) {
  model::WatchTargetStatus out;
  auto room_id = row.column_text(0);
  if (!room_id) return base::fail(std::move(room_id.error()));
  auto name = row.column_text(1);
  if (!name) return base::fail(std::move(name.error()));
  auto interval = row.column_int64(2);
  if (!interval) return base::fail(std::move(interval.error()));
  auto enabled = row.column_int64(3);
  if (!enabled) return base::fail(std::move(enabled.error()));
  out.room_id = std::move(*room_id);
  out.name = std::move(*name);
  // The clamp runs on the signed value before the cast: 30 becomes 90, and -5 also becomes 90
  // instead of wrapping to a huge unsigned number.
  out.interval_seconds = static_cast<std::uint64_t>(std::max(*interval, kMinIntervalSeconds));
  out.bound = false;
  out.enabled = *enabled != 0;
  out.state = "unbound";
  out.detail = "请打开目标主播主页并重新绑定；软件或微信重启后不会复用旧窗口";
  out.last_checked_at.clear();
  return out;
}

}  // namespace plumacast::store
