#pragma once
// The per-room policy: its own folder, segmenting, maximum duration,
// notifications, template, watch schedule and product tracking, written
// together, with a changed duration limit pushed into the running recording.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

// The fourteen values of the page, as sent: the room and the policy columns
// before cleaning.
struct RoomPolicyRequest : store::RoomPolicy {
  std::string room_id;
};

// Starts product tracking of the room's running recording when the product
// feature asks for it. Product tracking lives above the core, so the caller
// hands it in; it may be empty.
using StartProductSessions = std::function<void(const std::string& room_id)>;

base::Status set_room_policy(CoreState& core, const RoomPolicyRequest& request,
                             const StartProductSessions& start_product_sessions);

// Seconds of a global max_hours: 0 when not above 0 (or NaN), else rounded,
// at least 60 and at most 604800.
std::uint64_t duration_limit_from_hours(double max_hours);

// The duration limit of a room, 0 meaning none: "off" 0; "custom" its
// seconds (0 below 60, at most 604800); otherwise the global max_hours.
std::uint64_t room_max_duration_seconds(const model::Settings& settings, const model::Room& room);

}  // namespace plumacast::core
