#pragma once
// The room-side rules of the WeChat Channels assisted watch: which rooms are
// watch targets, and the two runtime steps the room commands take for them.
// The watch loop and its binding commands live with the watch itself.

#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::wechat_watch {

// "wechat-watch://" followed by a UUID in its 36-character text form.
bool is_watch_source(const model::Room& room);

// The sentence that sends the user back to the binding panel when the room
// has no runtime entry; nothing when it has one. Takes the runtime's lock.
Status rebind_hint(core::WechatWatchRuntime& runtime, const std::string& room_id);

// Drops what the runtime remembers of the room's last round, so the next
// round starts fresh. Nothing happens for a room without an entry.
void invalidate_room(core::WechatWatchRuntime& runtime, const std::string& room_id);
// The same for every room.
void invalidate_all(core::WechatWatchRuntime& runtime);

}  // namespace plumacast::wechat_watch
