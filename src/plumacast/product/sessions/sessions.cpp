/*
 * Drains the waiting product starts one at a time on the calling thread. A round takes an entry
 * from admit_next, which has already claimed a starting slot for it, checks that its recording is
 * still current, loads the room, runs the start attempt and passes the outcome to
 * settle_start_outcome. A finished session task and a delayed wake both end in this same pump, so
 * a freed slot or an elapsed wait leads to the next admission.
 */
#include "plumacast/product/sessions/sessions.hpp"

#include <mutex>

#include "plumacast/core/session_current.hpp"
#include "plumacast/product/login_probe.hpp"
#include "plumacast/product/sessions/recovery.hpp"
#include "plumacast/product/sessions/start_queue.hpp"
#include "plumacast/product/sessions/start_session.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::product::sessions {
namespace {

// Reads the stored word instead of probing. A failed read or a missing word counts as logged out,
// so entries that wait for a login stay queued.
bool login_word_stored(core::CoreState& core) {
  auto store = core.store.lock();
  auto word = store::get_app_state(*store, "douyin_login_status");
  return word && *word && **word == kLoginLoggedIn;
}

}  // namespace

void run_product_start_queue(const std::shared_ptr<core::CoreState>& core) {
  for (;;) {
    if (core->exiting.load()) return;
    std::uint32_t limit = 0;
    {
      // Settings are read afresh in each round, so a changed limit or switch applies from the next
      // admission. The block ends this store lock before login_word_stored takes it again.
      auto store = core->store.lock();
      auto settings = store::load_settings(*store);
      if (!settings || !settings->douyin_product_enabled) return;
      limit = settings->product_max_observers;
    }
    auto entry = admit_next(*core, limit, login_word_stored(*core));
    if (!entry) return;
    // The recording may have ended while its start waited; the slot claimed by the admission has
    // to be given up before the next round.
    if (!core::is_session_current(*core, entry->room_id, entry->recording_id)) {
      product::sessions::release_starting_entry(*core, *entry);
      continue;
    }
    std::optional<model::Room> room;
    {
      auto store = core->store.lock();
      auto found = store::get_room(*store, entry->room_id);
      if (found && *found) room = std::move(**found);
    }
    // An automatic start whose room is no longer tracked "on" keeps this value and is settled
    // without an attempt.
    base::Result<ProductStartOutcome> outcome = ProductStartOutcome::not_started;
    if (!room) {
      outcome = base::fail("排队的主播已经不存在");
    } else if (entry->manually_requested || room->product_tracking_mode == "on") {
      outcome = start_product_session(core, *room, entry->recording_id, entry->resume_count,
                                      entry->manually_requested);
    }
    (void)product::sessions::settle_start_outcome(core, *entry, outcome);
  }
}

os::Thread::Body spawn_start_queue(const std::shared_ptr<core::CoreState>& core) {
  return [core](std::stop_token) { run_product_start_queue(core); };
}

void run_task_chain(const std::shared_ptr<core::CoreState>& core, core::QueuedProductStart start,
                    product::observer::ObserverTask loop,
                    const std::shared_ptr<core::ProductLoopFinished>& finished) {
  const product::observer::ObserverExit exit =
      loop ? loop() : product::observer::ObserverExit::ended;
  // Raised before the pump runs, because the pump can go through whole start attempts that a
  // waiter on this loop has no part in.
  if (finished) finished->raise();
  if (exit == product::observer::ObserverExit::login_lost) {
    product::sessions::resume_product_start(core, std::move(start),
                                            ProductStartOutcome::login_required);
  } else if (exit == product::observer::ObserverExit::rebuild_window) {
    product::sessions::resume_product_start(core, std::move(start),
                                            ProductStartOutcome::retry_later);
  }
  run_product_start_queue(core);
}

void delayed_queue_wake(const std::shared_ptr<core::CoreState>& core,
                        std::chrono::milliseconds delay,
                        const std::shared_ptr<std::atomic<bool>>& cancel, std::stop_token stop) {
  if (!core->clock->sleep_for(stop, delay)) return;
  if (cancel && cancel->load()) return;
  run_product_start_queue(core);
}

}  // namespace plumacast::product::sessions
