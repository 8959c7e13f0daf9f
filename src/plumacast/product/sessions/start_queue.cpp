/*
 * Keeps the waiting starts in order and moves them from the queue into the starting entries.
 * admit_next counts the slots, searches with first_eligible and claims the recording under one
 * hold of three locks, so two threads cannot both take the last slot.
 */
#include "plumacast/product/sessions/start_queue.hpp"

#include <algorithm>
#include <mutex>

namespace plumacast::product::sessions {

void queue_push(std::deque<core::QueuedProductStart>& queue, core::QueuedProductStart start) {
  if (!start.manually_requested) {
    queue.push_back(std::move(start));
    return;
  }
  // With M1, A1 queued, a manual M2 lands between them: M1, M2, A1. Without an automatic entry the
  // position is the end.
  auto first_auto =
      std::find_if(queue.begin(), queue.end(), [](const auto& q) { return !q.manually_requested; });
  queue.insert(first_auto, std::move(start));
}

std::optional<std::size_t> first_eligible(const std::deque<core::QueuedProductStart>& queue,
                                          bool logged_in, os::SteadyTime now, std::size_t from) {
  for (std::size_t i = from; i < queue.size(); ++i) {
    const auto& q = queue[i];
    if (q.cancel->load()) continue;
    if (!logged_in && q.wait_kind == core::QueueWaitKind::awaiting_login) continue;
    if (q.retry_not_before && now < *q.retry_not_before) continue;
    return i;
  }
  return std::nullopt;
}

std::size_t observer_slots_in_use(const core::CoreState& core) {
  std::size_t used = core.product_running.value.size();
  // With a running and both a and b starting, the count is 2, not 3.
  for (const auto& [id, cancel] : core.product_starting.value)
    if (!core.product_running.value.contains(id)) ++used;
  return used;
}

std::optional<core::QueuedProductStart> admit_next(core::CoreState& core, std::uint32_t limit,
                                                   bool logged_in) {
  std::scoped_lock lock(core.product_running.mutex, core.product_starting.mutex,
                        core.product_queue.mutex);
  // A limit of 0 admits nothing, since 0 slots in use already reach it.
  if (observer_slots_in_use(core) >= limit) return std::nullopt;
  auto& queue = core.product_queue.value;
  const auto now = core.clock->now();
  // A recording another start already holds stays queued: an admission
  // never takes over an entry it does not own.
  for (auto at = first_eligible(queue, logged_in, now, 0); at;
       at = first_eligible(queue, logged_in, now, *at + 1)) {
    // This reference points into the queue and is stale after the erase below, so the claim uses
    // the id held by the moved-out start.
    const std::string& id = queue[*at].recording_id;
    if (core.product_starting.value.contains(id) || core.product_running.value.contains(id))
      continue;
    core::QueuedProductStart start = std::move(queue[*at]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(*at));
    core.product_starting.value.emplace(start.recording_id, start.cancel);
    return start;
  }
  return std::nullopt;
}

}  // namespace plumacast::product::sessions
