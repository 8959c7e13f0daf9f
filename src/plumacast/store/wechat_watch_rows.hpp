#pragma once
// Rows of the WeChat Channels watch targets (wechat_watch_targets joined
// with rooms), read into the status records the page lists.

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/store/sqlite.hpp"

namespace plumacast::store {

// The shortest check interval a target may have.
inline constexpr std::int64_t kMinIntervalSeconds = 90;

// Room id, name, interval seconds, auto_record. A listed target reads as
// unbound until the watch feature's runtime state says otherwise.
base::Result<model::WatchTargetStatus> read_target_row(const sqlite::Statement& row);

}  // namespace plumacast::store
