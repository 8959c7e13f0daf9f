#pragma once
// The one door through which the core notifies the user of a room's events
// ("live", "start", "complete", "fail"). Nothing here reports an error to
// its caller: a notification that cannot go out never changes a recording.

#include <memory>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::notify {

// Decides whether the room's event is wanted and sends it; returns when
// the sending is over.
void notify_event(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                  const std::string& event, const std::string& title, const std::string& body);

// `notify_event` on a detached task; returns at once.
void spawn_notify(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                  const std::string& event, const std::string& title, const std::string& body);

// The "start" notice of a new recording, on a detached task; `platform`
// is the platform word, shown by its display name.
void notify_start_task(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                       const std::string& platform, const std::string& quality,
                       const std::string& record_format);

// The "fail" notice of an automatic record check, on a detached task.
void notify_fail_task(const model::Room& room, const std::shared_ptr<core::CoreState>& core,
                      const std::string& text);

}  // namespace plumacast::notify
