#pragma once
// How a product-tracking session comes into being beside a Douyin
// recording: the user's command, the start request shared with the
// automatic starts (checks, duplicates, the observer limit), and the start
// attempt that brings up the observer window and the session's task. None
// of it ever stops, delays or changes the recording.

#include <memory>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/product/sessions/start_outcome.hpp"

namespace plumacast::product::sessions {

// The command: the room must be recording; the message or error is shown.
base::Result<std::string> start_product_tracking(const std::shared_ptr<core::CoreState>& core,
                                                 std::string_view room_id);

// Admits the start at once or queues it when the observer limit is reached;
// an automatic request that does not qualify returns the empty message.
base::Result<std::string> enqueue_product_tracking(const std::shared_ptr<core::CoreState>& core,
                                                   const model::Room& room,
                                                   const std::string& recording_id,
                                                   bool manually_requested);

// One attempt for an admitted start (its starting entry present). Its caller
// settles the result.
base::Result<ProductStartOutcome> start_product_session(
    const std::shared_ptr<core::CoreState>& core, const model::Room& room,
    const std::string& recording_id, std::uint32_t resume_count, bool manually_requested);

}  // namespace plumacast::product::sessions
