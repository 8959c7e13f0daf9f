#include "plumacast/core/control/detection.hpp"

#include "plumacast/base/not_available.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"

namespace plumacast::core {

namespace {

// The WeChat Channels watch poll is not part of this version yet.
Result<model::ResolveResult> watch_poll(CoreState&, const model::Room&) {
  return fail(std::string(kNotAvailableText));
}

}  // namespace

Result<model::ResolveResult> resolve_room_stream(CoreState& core, const model::Room& room,
                                                 const model::Settings& settings) {
  if (wechat_watch::is_watch_source(room)) return watch_poll(core, room);
  return platform::resolve_live_in_slot(core, *core.app, room, settings);
}

}  // namespace plumacast::core
