/*
 * Recognizes watch rooms by platform and source, and changes their runtime entries under the
 * runtime's mutex. Invalidating raises an entry's generation and drops its last result, so work
 * begun under the old number can be told apart. Pausing does the same and also demands a new
 * binding, which makes the rebind hint fail for that room.
 */
#include "plumacast/core/wechat_watch_rooms.hpp"

#include <mutex>
#include <string_view>

#include "plumacast/base/ids.hpp"

namespace plumacast::core {

namespace {

constexpr std::string_view kScheme = "wechat-watch://";
constexpr std::string_view kWatchSiteRoot = "https://channels.weixin.qq.com/";

}  // namespace

bool is_watch_source(const model::Room& room) {
  if (room.platform != "wechat") return false;
  std::string_view source = room.source;
  // The exact length, 15 + 36 = 51 bytes, rules out anything after the UUID.
  if (source.size() != kScheme.size() + 36 || !source.starts_with(kScheme)) return false;
  return base::ids::is_hyphenated_uuid(source.substr(kScheme.size()));
}

std::string part_referer(const model::Room& room) {
  return is_watch_source(room) ? std::string(kWatchSiteRoot) : room.source;
}

base::Status rebind_hint(WatchRuntime& runtime, const std::string& room_id) {
  std::lock_guard lock(runtime.mutex);
  auto it = runtime.entries.find(room_id);
  // A room without an entry and one marked for rebinding get the same answer, because entries
  // exist only for this run.
  if (it == runtime.entries.end() || it->second.needs_rebind) {
    return base::fail(std::string(kRebindHintText));
  }
  return {};
}

void invalidate_room(core::CoreState& core, const std::string& room_id) {
  const auto now = core.clock->now();
  WatchRuntime& runtime = core.wechat_watch;
  std::lock_guard lock(runtime.mutex);
  auto it = runtime.entries.find(room_id);
  if (it == runtime.entries.end()) return;
  ++it->second.generation;
  it->second.last_result.reset();
  // Makes the room due now instead of at its old check time.
  it->second.next_check_at = now;
}

void invalidate_all(WatchRuntime& runtime) {
  std::lock_guard lock(runtime.mutex);
  for (auto& [id, entry] : runtime.entries) {
    ++entry.generation;
    entry.last_result.reset();
  }
}

void pause_all_targets(WatchRuntime& runtime) {
  std::lock_guard lock(runtime.mutex);
  for (auto& [id, entry] : runtime.entries) {
    ++entry.generation;
    // Unlike a plain invalidation, this flag outlasts the running round.
    entry.needs_rebind = true;
    entry.last_result.reset();
    entry.detail = "值守已暂停，请检查主页后重新绑定";
    entry.state = "needs_attention";
  }
}

}  // namespace plumacast::core
