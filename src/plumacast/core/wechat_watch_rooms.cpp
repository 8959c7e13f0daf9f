#include "plumacast/core/wechat_watch_rooms.hpp"

#include <mutex>
#include <string_view>

#include "plumacast/base/ids.hpp"

namespace plumacast::wechat_watch {

namespace {

constexpr std::string_view kScheme = "wechat-watch://";

}  // namespace

bool is_watch_source(const model::Room& room) {
  if (room.platform != "wechat") return false;
  std::string_view source = room.source;
  if (source.size() != kScheme.size() + 36 || !source.starts_with(kScheme)) return false;
  return ids::is_hyphenated_uuid(source.substr(kScheme.size()));
}

Status rebind_hint(core::WechatWatchRuntime& runtime, const std::string& room_id) {
  std::lock_guard lock(runtime.targets_mutex);
  if (!runtime.paused_targets.contains(room_id))
    return fail("请先到“捕获 → 视频号辅助值守”重新绑定主播主页，再启用自动录制");
  return {};
}

void invalidate_room(core::WechatWatchRuntime& runtime, const std::string& room_id) {
  std::lock_guard lock(runtime.targets_mutex);
  // The runtime entry holds only the shutdown's pause mark so far, which an
  // edit of the room must not lift; there is no cached round to drop yet.
  (void)runtime.paused_targets.find(room_id);
}

void invalidate_all(core::WechatWatchRuntime& runtime) {
  // As for one room: no target keeps a cached round yet, and the pause
  // marks of the shutdown stay.
  std::lock_guard lock(runtime.targets_mutex);
}

}  // namespace plumacast::wechat_watch
