/*
 * Builds queued product starts and records status changes of a session, skipping repeated writes
 * through a last status that the caller keeps between calls.
 */
#include "plumacast/product/sessions/runtime.hpp"

#include "plumacast/store/products.hpp"

namespace plumacast::product::sessions {

core::QueuedProductStart new_queued_start(const core::CoreState& core, std::string recording_id,
                                          std::string room_id, std::string room_name,
                                          bool manually_requested) {
  core::QueuedProductStart q;
  q.recording_id = std::move(recording_id);
  q.room_id = std::move(room_id);
  q.room_name = std::move(room_name);
  // Taken from the core's clock, the one that retry times are also based on.
  q.created_at = core.clock->now();
  q.manually_requested = manually_requested;
  return q;
}

void update_session_status(core::CoreState& core, std::string_view session_id,
                           std::string& last_status, std::string_view status,
                           std::string_view last_message_at, std::string_view error_summary) {
  // With "running" already noted, a second "running" without a message time stops here, even if
  // its summary differs.
  if (status == last_status && last_message_at.empty()) return;
  {
    auto store = core.store.lock();
    (void)store::write_product_session_status(*store, session_id, status, last_message_at,
                                              error_summary);
  }
  // Set after the block above has released the store lock.
  last_status = std::string(status);
}

}  // namespace plumacast::product::sessions
