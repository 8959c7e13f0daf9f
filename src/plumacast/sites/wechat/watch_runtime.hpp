#pragma once
// The assisted watch's tasks in this run: binding a home-page window (through
// wechat-watch), switching a task's watch on and off, its state words and
// texts, and the checks that make a late round record nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/logins.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/sites/wechat/watch_targets.hpp"

namespace plumacast::sites::wechat {

inline constexpr std::string_view kBoundDetail =
    "主页已绑定；点击“启用自动值守”后开始检查，首次尚未录制；未验证开播入口前不会声称等待开播";
inline constexpr std::string_view kLiveDetail =
    "已核对目标主页和直播页的昵称并获取本场直播源；是否正在录像请以实际写入状态为准";
inline constexpr std::string_view kWaitingDetail =
    "已确认指定主页当前未显示开播入口，等待下一轮检查";
inline constexpr std::string_view kAttentionPrefix = "视频号辅助值守需要处理：";

struct BindRequest {
  std::string window;
  bool consent = false;
  std::string name;
  std::optional<std::string> room_id;
  std::optional<std::uint64_t> interval_seconds;
};

// bind_wechat_watch: the targets as `status` lists them afterwards.
base::Result<std::vector<WatchTarget>> bind(core::CoreState& core, const BindRequest& request);
// enable_wechat_watch.
base::Status set_enabled(core::CoreState& core, const std::string& room_id, bool enabled,
                         bool consent);
// wechat_watch_status: the stored targets with this run's states; entries
// of removed targets are dropped.
base::Result<std::vector<WatchTarget>> status(core::CoreState& core);

// A round's outcome, kept only when the entry still has `generation`; one
// "wechat_watch_state" row when the word or text changed.
void record_state(core::CoreState& core, const model::Room& room, std::uint64_t generation,
                  std::uint64_t interval_seconds, std::string_view state, std::string_view detail,
                  std::optional<model::ResolveResult> result, bool needs_rebind);
// Not exiting, and the entry still has `generation` and needs no rebind.
bool task_is_current(core::CoreState& core, const std::string& room_id, std::uint64_t generation);

// The user's text for a reply with ok false: its message (or a default)
// cut to 240 characters, then its code's capitals and "_" in "（…）".
std::string failure_text(const model::UiReply& reply);
base::Status check_binding(const model::Binding& binding, std::string_view name);
// Whether another task (any task when `room_id` is none) holds the window.
// The caller holds the runtime mutex.
bool window_bound_elsewhere(const core::WatchRuntime& runtime, std::int64_t hwnd,
                            const std::optional<std::string>& room_id);

}  // namespace plumacast::sites::wechat
