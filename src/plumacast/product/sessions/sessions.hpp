#pragma once
// The product-tracking start queue and the tasks around it: the pump that
// admits waiting starts under the observer limit, the session task that
// runs one observer loop and frees its slot, the delayed wake of a retried
// start, and the automatic starts (at every recording start, after the
// feature or a room's tracking is switched on).

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/os/thread.hpp"
#include "plumacast/product/observer/observer_loop.hpp"

namespace plumacast::product::sessions {

// Admits one eligible start per round and waits for its attempt, until the
// switch is off, the slots are full or nothing is eligible.
void run_product_start_queue(const std::shared_ptr<core::CoreState>& core);

// The pump as the body of a task of its own.
os::Thread::Body spawn_start_queue(const std::shared_ptr<core::CoreState>& core);

// The session task: runs the loop, raises `finished`, resumes a loop that
// lost its login or its window, then runs the pump.
void run_task_chain(const std::shared_ptr<core::CoreState>& core, core::QueuedProductStart start,
                    product::observer::ObserverTask loop,
                    const std::shared_ptr<core::ProductLoopFinished>& finished);

// Sleeps `delay` on the core's clock, then runs the pump unless the start
// was cancelled meanwhile.
void delayed_queue_wake(const std::shared_ptr<core::CoreState>& core,
                        std::chrono::milliseconds delay,
                        const std::shared_ptr<std::atomic<bool>>& cancel, std::stop_token stop);

// With the product feature switched on, starts tracking for the running
// recordings (of `room_id` only, when given) of Douyin rooms tracked "on".
void start_enabled_sessions(const std::shared_ptr<core::CoreState>& core,
                            const std::optional<std::string>& room_id);

// One start after switching on; a failed request is logged as a warning.
void start_after_enable(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                        const std::string& recording_id);

}  // namespace plumacast::product::sessions

namespace plumacast::product::sessions {

// The automatic start of one recording that has just begun (any platform;
// the request decides); a failed request is logged as an error.
void run_product_autostart(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                           const std::string& recording_id);

}  // namespace plumacast::product::sessions
