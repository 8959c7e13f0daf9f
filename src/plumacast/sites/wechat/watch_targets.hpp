#pragma once
// The stored side of the WeChat Channels watch: a target is a room of
// platform "wechat" with the source "wechat-watch://<id>", plus its row in
// wechat_watch_targets (name as on the home page, check interval). The
// table appears with the first add or rebind. Every operation runs with the
// store lock held by the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::sites::wechat {

using WatchTarget = model::WatchTargetStatus;

inline constexpr std::size_t kMaxTargets = 5;
inline constexpr std::uint64_t kDefaultIntervalSeconds = 180;
inline constexpr std::uint64_t kMaxIntervalSeconds = 3600;
inline constexpr std::string_view kNameRuleText = "请填写与主页一致的主播昵称（最多80字）";
inline constexpr std::string_view kIntervalRuleText = "视频号检测间隔应为90至3600秒";

// Not empty, no white space at either end, at most 80 characters, every
// character printable (no C0, DEL or C1 control; valid UTF-8 only).
bool is_valid_target_name(std::string_view name);
bool is_valid_interval(std::uint64_t seconds);

// The new room's id.
base::Result<std::string> add_target(store::Store& db, std::string_view name,
                                     std::uint64_t interval);
// By the rooms' created_at, then id.
base::Result<std::vector<WatchTarget>> list_targets(store::Store& db);
// Name and interval again (the caller checks both); creates the row when
// the room has none, else keeps its created_at.
base::Status rebind_target(store::Store& db, std::string_view room_id, std::string_view name,
                           std::uint64_t interval);

}  // namespace plumacast::sites::wechat
