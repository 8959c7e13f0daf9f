#pragma once
// The room-side rules of the WeChat Channels assisted watch: which rooms are
// watch targets, and the runtime steps that room commands, stops and the
// shutdown take for them. The binding commands, rounds and loop live with
// the watch itself (sites/).

#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::core {

inline constexpr std::string_view kRebindHintText =
    "请先到“捕获 → 视频号辅助值守”重新绑定主播主页，再启用自动录制";

// "wechat-watch://" followed by a UUID in its 36-character text form.
bool is_watch_source(const model::Room& room);

// The referer every part of the room's recording sends: the room's source,
// or for a watch room (whose source is our own scheme) the site root.
std::string part_referer(const model::Room& room);

// The sentence that sends the user back to the binding panel when the room
// has no usable binding in this run; nothing when it has one.
base::Status rebind_hint(WatchRuntime& runtime, const std::string& room_id);

// Makes a round running under the room's present generation void and the
// room due at once; state, text and binding stay. Nothing happens for a room
// without an entry.
void invalidate_room(core::CoreState& core, const std::string& room_id);
// Makes every running round void; the check times stay.
void invalidate_all(WatchRuntime& runtime);

// The shutdown's pause: every task needs a new binding before it is checked
// or enabled again.
void pause_all_targets(WatchRuntime& runtime);

}  // namespace plumacast::core
