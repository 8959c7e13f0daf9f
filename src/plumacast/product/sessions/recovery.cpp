/*
 * Decides what becomes of a product start after an attempt: its runtime entries are released, or
 * it is put back into the queue with a wait. Settling maps the outcome to one of these and to a
 * text for the user. Running entries, starting entries and the queue are shared with other starts,
 * so they change only under their mutexes and after comparing cancel flags.
 */
#include "plumacast/product/sessions/recovery.hpp"

#include <limits>
#include <mutex>

#include "plumacast/core/session_current.hpp"
#include "plumacast/product/login_probe.hpp"
#include "plumacast/product/sessions/retry_delay.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/product/sessions/start_queue.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::product::sessions {
namespace {

// Compares the pointers, not the values they hold. Two null pointers would be equal, so a missing
// flag is ruled out first and owns nothing.
bool same_flag(const std::shared_ptr<std::atomic<bool>>& a,
               const std::shared_ptr<std::atomic<bool>>& b) {
  return a && a == b;
}

// The caller must hold the product_starting mutex.
void release_starting_locked(core::CoreState& core, const core::QueuedProductStart& start) {
  auto& starting = core.product_starting.value;
  if (auto it = starting.find(start.recording_id);
      it != starting.end() && same_flag(it->second, start.cancel))
    starting.erase(it);
}

// Still recorded, switched on, the room still a Douyin room and (for an
// automatic start) still tracked. A store error counts as not wanted.
bool still_wanted(core::CoreState& core, const core::QueuedProductStart& start) {
  auto store = core.store.lock();
  auto settings = store::load_settings(*store);
  if (!settings || !settings->douyin_product_enabled) return false;
  auto room = store::get_room(*store, start.room_id);
  if (!room || !*room) return false;
  const model::Room& r = **room;
  if (r.platform != "douyin") return false;
  return start.manually_requested || r.product_tracking_mode == "on";
}

// A missing word or a store error counts as not logged in, which leaves the start waiting.
bool stored_logged_in(core::CoreState& core) {
  auto store = core.store.lock();
  auto word = store::get_app_state(*store, "douyin_login_status");
  return word && *word && **word == product::kLoginLoggedIn;
}

}  // namespace

void release_starting_entry(core::CoreState& core, const core::QueuedProductStart& start) {
  std::lock_guard lock(core.product_starting.mutex);
  release_starting_locked(core, start);
}

// Takes the running mutex before the starting one and holds both to the end. Code that locks them
// one by one must keep this order.
void release_session_entries(core::CoreState& core, const core::QueuedProductStart& start) {
  std::lock_guard running_lock(core.product_running.mutex);
  auto& running = core.product_running.value;
  if (auto it = running.find(start.recording_id);
      it != running.end() && same_flag(it->second.cancel, start.cancel))
    running.erase(it);
  std::lock_guard starting_lock(core.product_starting.mutex);
  release_starting_locked(core, start);
}

void resume_product_start(const std::shared_ptr<core::CoreState>& core,
                          core::QueuedProductStart start, ProductStartOutcome code) {
  // The cheap flags come first, the store last. These checks run before the runtime mutexes are
  // taken, so the store lock is not requested while they are held.
  if (start.cancel->load() || core->exiting.load() ||
      !core::is_session_current(*core, start.room_id, start.recording_id) ||
      !still_wanted(*core, start)) {
    release_session_entries(*core, start);
    return;
  }
  const bool for_login = code == ProductStartOutcome::login_required;
  // Uses the count before it is raised below: a first resume has 0 and waits 15 s, the next has 1
  // and waits 30 s.
  const auto delay = retry_delay(start.resume_count);
  if (for_login) {
    start.wait_kind = core::QueueWaitKind::awaiting_login;
    // Waiting for a login has no time limit of its own, so a retry time left from an earlier round
    // is cleared.
    start.retry_not_before.reset();
  } else {
    start.wait_kind = core::QueueWaitKind::awaiting_recovery;
    start.retry_not_before = os::deadline_after(core->clock->now(), delay);
  }
  // Stops at the maximum; wrapping to 0 would bring the delay back from 120 s to 15 s.
  if (start.resume_count < std::numeric_limits<std::uint32_t>::max()) ++start.resume_count;

  {
    // Locks all three together with deadlock avoidance, so that no other holder of these mutexes
    // sees the start removed from the entries but not yet in the queue.
    std::scoped_lock lock(core->product_running.mutex, core->product_starting.mutex,
                          core->product_queue.mutex);
    auto& running = core->product_running.value;
    auto& starting = core->product_starting.value;
    auto run_it = running.find(start.recording_id);
    auto start_it = starting.find(start.recording_id);
    // Another start owns the recording: its entries are not ours to touch.
    if (run_it != running.end() && !same_flag(run_it->second.cancel, start.cancel)) return;
    if (start_it != starting.end() && !same_flag(start_it->second, start.cancel)) return;
    if (run_it != running.end()) running.erase(run_it);
    if (start_it != starting.end()) starting.erase(start_it);
    // The flag may have been set since the first check. The entries are already gone here, so
    // returning is enough.
    if (start.cancel->load()) return;
    auto& queue = core->product_queue.value;
    // The queue holds at most one start per recording from here; one already waiting is kept and
    // this one is dropped without a log entry.
    for (const auto& q : queue)
      if (q.recording_id == start.recording_id) return;
    product::sessions::queue_push(queue, start.clone());
  }

  store::log_event(core->store, "info", "product_queued", start.room_id, start.room_name,
                   for_login ? "[商品讲解] 等待登录，确认登录后自动恢复本任务"
                             : "[商品讲解] 采集未就绪，已安排独立重试",
                   "仅接续仍在录像且未被主动停止的商品任务");

  // The login may have been confirmed before this start entered the queue, and that wake-up would
  // have missed it. The stored word is therefore read after the push, and the queue is started
  // here if it says logged in.
  if (for_login) {
    // Otherwise the confirmation of the login wakes the queue.
    if (stored_logged_in(*core))
      core::background_tasks().spawn("product-start-queue",
                                     product::sessions::spawn_start_queue(core));
    return;
  }
  // The task gets the delay and the cancel flag by value, because `start` ends with this call.
  core::background_tasks().spawn("product-queue-wake",
                                 [core, delay, cancel = start.cancel](std::stop_token stop) {
                                   product::sessions::delayed_queue_wake(core, delay, cancel, stop);
                                 });
}

std::string settle_start_outcome(const std::shared_ptr<core::CoreState>& core,
                                 const core::QueuedProductStart& start,
                                 const base::Result<ProductStartOutcome>& outcome) {
  // An error keeps this initial value and so takes the same path as a retry_later outcome.
  ProductStartOutcome code = ProductStartOutcome::retry_later;
  if (!outcome) {
    store::log_event(core->store, "warning", "product_queued_start_failed", start.room_id,
                     start.room_name, "[商品讲解] 商品采集启动失败，已安排独立重试",
                     outcome.error().message);
  } else {
    code = *outcome;
  }
  switch (code) {
    case ProductStartOutcome::login_required:
      resume_product_start(core, start.clone(), code);
      return std::string(kAwaitingLoginText);
    case ProductStartOutcome::retry_later:
      resume_product_start(core, start.clone(), code);
      return std::string(kRetryText);
    case ProductStartOutcome::started:
      // Only the starting entry goes; the running entry must stay, as it now stands for the active
      // session.
      release_starting_entry(*core, start);
      return std::string(kStartedText);
    case ProductStartOutcome::not_started:
      break;
  }
  // Reached for not_started: nothing will run or be retried, so both entries are released.
  release_session_entries(*core, start);
  return std::string(kCancelledText);
}

}  // namespace plumacast::product::sessions
