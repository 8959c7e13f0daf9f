#pragma once
// What follows a product-tracking start attempt or an observer that ended
// early: the start's own runtime entries are released, or the start goes
// back into the queue to wait for the login or for its retry time.
// Ownership is by flag object: only entries holding this start's cancel
// flag are ever removed, so a newer start of the same recording is safe.

#include <memory>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/product/sessions/start_outcome.hpp"

namespace plumacast::product::sessions {

using product::sessions::ProductStartOutcome;

inline constexpr std::string_view kStartedText = "已开始记录该直播间的商品讲解";
inline constexpr std::string_view kCancelledText = "商品启动已取消";
inline constexpr std::string_view kAwaitingLoginText = "等待登录，登录确认后自动恢复商品记录";
inline constexpr std::string_view kRetryText = "商品采集正在恢复，已安排重试";

// Settles one attempt and gives the user's message. An error is logged as
// "product_queued_start_failed" and retried like `retry_later`.
std::string settle_start_outcome(const std::shared_ptr<core::CoreState>& core,
                                 const core::QueuedProductStart& start,
                                 const base::Result<ProductStartOutcome>& outcome);

// Requeues a start still wanted for its recording (`login_required` waits
// for the login, `retry_later` for 15, 30, 60, 120 s), else releases its
// entries.
void resume_product_start(const std::shared_ptr<core::CoreState>& core,
                          core::QueuedProductStart start, ProductStartOutcome code);

// Removes the recording's starting entry if it holds this start's flag.
void release_starting_entry(core::CoreState& core, const core::QueuedProductStart& start);

// Removes the recording's running and starting entries that hold this
// start's flag.
void release_session_entries(core::CoreState& core, const core::QueuedProductStart& start);

}  // namespace plumacast::product::sessions
