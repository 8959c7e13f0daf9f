/*
 * Keeps the watch tasks, which live in two places: rows in the store, and runtime entries that
 * hold the window binding for this run only. bind creates an entry, record_state updates it after
 * a round, status merges both sides into one list and set_enabled switches the automatic check.
 * Entries are read and written under wechat_watch.mutex, which is never taken here with the store
 * lock held. An entry's generation ties a round to the binding it began with: task_is_current and
 * record_state turn an older one away.
 */
#include "plumacast/sites/wechat/watch_runtime.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/room_commands.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/sites/wechat/watch_helper.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::sites::wechat {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleWait = 3s;
constexpr std::string_view kCancelledText = "操作已取消";

bool exiting(core::CoreState& core) {
  return core.exiting.load();
}

// An error means the read failed, an empty optional that there is no such room; callers must test
// both. The store is released on return, so the room is a copy that can go out of date.
base::Result<std::optional<model::Room>> read_room(core::CoreState& core, const std::string& id) {
  auto db = core.store.lock();
  return store::get_room(*db, id);
}

// Checks 6 of a bind again: the task exists under this name and is not
// recording.
base::Status check_existing_task(core::CoreState& core, const std::string& room_id,
                                 const std::string& name) {
  base::Result<std::vector<WatchTarget>> listed;
  {
    auto db = core.store.lock();
    listed = list_targets(*db);
  }
  if (!listed) return std::unexpected(listed.error());
  const WatchTarget* target = nullptr;
  for (const auto& t : *listed) {
    if (t.room_id == room_id) target = &t;
  }
  if (!target) return base::fail("找不到视频号值守任务");
  if (target->name != name) return base::fail("目标主播名称不一致，未重新绑定");
  std::lock_guard lock(core.active_recordings.mutex);
  if (core.active_recordings.value.contains(room_id)) {
    return base::fail("请先停止本场录制，再重新绑定主页");
  }
  return {};
}

// Step 16 of a bind: the task's rows; its room id.
base::Result<std::string> write_task(core::CoreState& core, const BindRequest& request,
                                     std::uint64_t interval) {
  // Without a room id the bind is for a new task, with one it renews the binding of a task that
  // exists.
  if (!request.room_id) {
    auto db = core.store.lock();
    return add_target(*db, request.name, interval);
  }
  const std::string& room_id = *request.room_id;
  auto room = read_room(core, room_id);
  if (!room) return std::unexpected(room.error());
  if (!*room) return base::fail("任务已被移除");
  if (!core::is_watch_source(**room)) return base::fail("该任务不是视频号辅助值守任务");
  // Automatic recording goes off before the rows are rewritten, so a renewed binding waits for the
  // user to enable it again. If the rewrite then fails, it stays off.
  if (auto st = core::set_room_auto(core, room_id, false); !st) return std::unexpected(st.error());
  auto db = core.store.lock();
  if (auto st = rebind_target(*db, room_id, request.name, interval); !st) {
    return std::unexpected(st.error());
  }
  return room_id;
}

}  // namespace

std::string failure_text(const model::UiReply& reply) {
  std::string_view message = reply.message;
  if (base::text::trim(message).empty()) message = "微信页面暂不可操作，请检查后重新绑定";
  // The helper's text is bounded before it is shown: at most 240 characters of message and 48 of
  // code, of which only A to Z and the underscore are kept. A code of "E_NO-WIN2" becomes
  // "E_NOWIN".
  std::string out(base::text::take_chars(message, 240));
  std::string code;
  for (char c : reply.code) {
    if (code.size() == 48) break;
    if ((c >= 'A' && c <= 'Z') || c == '_') code.push_back(c);
  }
  out += "（";
  out += code;
  out += "）";
  return out;
}

base::Status check_binding(const model::Binding& binding, std::string_view name) {
  if (binding.hwnd > 0 && binding.started > 0 && binding.pid != 0 && binding.name == name) {
    return {};
  }
  return base::fail("主页绑定结果不完整或主播身份不符，未启用值守");
}

bool window_bound_elsewhere(const core::WatchRuntime& runtime, std::int64_t hwnd,
                            const std::optional<std::string>& room_id) {
  // The caller holds the runtime's mutex. The task's own entry does not count, so it can be bound
  // to the same window again; for a new task any match counts. An entry that needs a rebind still
  // occupies its window.
  for (const auto& [id, entry] : runtime.entries) {
    if (!entry.binding || entry.binding->hwnd != hwnd) continue;
    if (!room_id || id != *room_id) return true;
  }
  return false;
}

// Tests that need no window come first, so a bad request is turned down before the permit is taken
// and the wait begins.
base::Result<std::vector<WatchTarget>> bind(core::CoreState& core, const BindRequest& request) {
  if (request.window != "main") return base::fail("视频号值守只允许从主界面操作");
  if (!request.consent) return base::fail("请先同意操作指定的视频号主页窗口");
  if (!is_valid_target_name(request.name)) return base::fail(std::string(kNameRuleText));
  if (exiting(core)) return base::fail("软件正在退出，未绑定视频号主页");
  const std::uint64_t interval = request.interval_seconds.value_or(kDefaultIntervalSeconds);
  if (!is_valid_interval(interval)) return base::fail(std::string(kIntervalRuleText));
  if (request.room_id) {
    if (auto st = check_existing_task(core, *request.room_id, request.name); !st) {
      return std::unexpected(st.error());
    }
  }
  // Tries once and does not wait, so the user gets an answer at once while a round is running. The
  // permit is kept to the end, so no round can run between the helper's reply and the new entry.
  auto permit = core.wechat_watch.bind_permit.try_acquire();
  if (!permit) return base::fail("正在处理另一个视频号窗口，请稍后再绑定");
  // The user brings the home page to the front meanwhile.
  (void)core.clock->sleep_for(core.quit.get_token(), kSettleWait);
  // The result of the wait is ignored; this flag is what tells a quit from a wait that ran its
  // course.
  if (exiting(core)) return base::fail(std::string(kCancelledText));
  auto reply = run_helper(make_request("bind", request.name), core.quit.get_token());
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return base::fail(failure_text(*reply));
  if (!reply->binding) return base::fail("主页绑定结果为空，未启用值守");
  if (auto st = check_binding(*reply->binding, request.name); !st) {
    return std::unexpected(st.error());
  }
  if (exiting(core)) return base::fail(std::string(kCancelledText));
  {
    // The mutex is released again before the rows are written. The permit, still held, keeps
    // another bind from claiming the window meanwhile.
    std::lock_guard lock(core.wechat_watch.mutex);
    if (window_bound_elsewhere(core.wechat_watch, reply->binding->hwnd, request.room_id)) {
      return base::fail("这个主页窗口已绑定另一个值守任务，请为每个主播保留独立主页窗口");
    }
  }
  auto room_id = write_task(core, request, interval);
  if (!room_id) return std::unexpected(room_id.error());
  {
    const auto now = core.clock->now();
    std::lock_guard lock(core.wechat_watch.mutex);
    auto& entries = core.wechat_watch.entries;
    const auto old = entries.find(*room_id);
    // A fresh entry and not an edited one, so the last result and live_verified of the old binding
    // do not carry over. The generation does: a task at 4 goes to 5, which makes the watch loop
    // treat it as due at once.
    core::WatchEntry entry;
    entry.generation = old == entries.end() ? 1 : old->second.generation + 1;
    entry.binding = reply->binding;
    entry.state = "paused";
    entry.detail = std::string(kBoundDetail);
    entry.next_check_at = now;
    entry.last_checked = now;
    entries[*room_id] = std::move(entry);
  }
  store::log_event(core.store, "info", "wechat_watch_bound", *room_id, request.name,
                   "[视频号值守] 已绑定指定主播主页", "尚未启用自动录制；窗口绑定只在本次运行有效");
  return status(core);
}

base::Status set_enabled(core::CoreState& core, const std::string& room_id, bool enabled,
                         bool consent) {
  auto room = read_room(core, room_id);
  if (!room) return std::unexpected(room.error());
  if (!*room) return base::fail("主播不存在");
  if (!core::is_watch_source(**room)) return base::fail("只支持视频号辅助值守任务");
  // Consent and a working binding are asked for only when switching on; switching off must work
  // without them.
  if (enabled) {
    if (!consent) return base::fail("请先同意视频号主页自动操作说明");
    std::lock_guard lock(core.wechat_watch.mutex);
    auto it = core.wechat_watch.entries.find(room_id);
    if (it == core.wechat_watch.entries.end() || it->second.needs_rebind) {
      return base::fail("请先重新绑定并确认主播主页");
    }
  }
  // Done for a stop as well as for an enable, and before the switch itself, so that a round
  // already under way is outdated by then.
  core::invalidate_room(core, room_id);
  return core::set_room_auto(core, room_id, enabled);
}

base::Result<std::vector<WatchTarget>> status(core::CoreState& core) {
  base::Result<std::vector<WatchTarget>> listed;
  {
    auto db = core.store.lock();
    listed = list_targets(*db);
  }
  if (!listed) return listed;
  std::set<std::string> ids;
  for (const auto& t : *listed) ids.insert(t.room_id);
  std::lock_guard lock(core.wechat_watch.mutex);
  auto& entries = core.wechat_watch.entries;
  // Reading the status also tidies up: entries whose task is no longer in the store are dropped
  // here.
  std::erase_if(entries, [&](const auto& item) { return !ids.contains(item.first); });
  for (auto& target : *listed) {
    auto it = entries.find(target.room_id);
    // A task not bound in this run has no entry and keeps the values list_targets gave it.
    if (it == entries.end()) continue;
    target.bound = !it->second.needs_rebind;
    target.state = it->second.state;
    target.detail = it->second.detail;
    target.last_checked_at = it->second.last_checked_at;
    // Only a bound task is shown as paused; one that needs a rebind keeps its own state, so the
    // reason stays visible.
    if (target.bound && !target.enabled) target.state = "paused";
  }
  return listed;
}

void record_state(core::CoreState& core, const model::Room& room, std::uint64_t generation,
                  std::uint64_t interval_seconds, std::string_view state, std::string_view detail,
                  std::optional<model::ResolveResult> result, bool needs_rebind) {
  bool changed = false;
  {
    const auto now = core.clock->now();
    std::lock_guard lock(core.wechat_watch.mutex);
    auto it = core.wechat_watch.entries.find(room.id);
    // The comparison happens under the same lock as the update, so a bind that came in since the
    // caller's own check still wins, and the old outcome vanishes silently.
    if (it == core.wechat_watch.entries.end() || it->second.generation != generation) return;
    core::WatchEntry& entry = it->second;
    // Compared before the fields are overwritten. Only a change is logged, so a task that stays
    // offline for hours does not add an event each round.
    changed = entry.state != state || entry.detail != detail;
    entry.state = std::string(state);
    entry.detail = std::string(detail);
    entry.needs_rebind = needs_rebind;
    // Has to read the result before it is moved below. The flag is only ever raised here; a new
    // bind starts over.
    if (result && result->live && !result->needs_verification) entry.live_verified = true;
    entry.last_result = std::move(result);
    entry.last_checked = now;
    // Counted from the end of the round, not from its start.
    entry.next_check_at = os::deadline_after(now, std::chrono::seconds(interval_seconds));
    entry.last_checked_at = base::timefmt::rfc3339_utc(core.clock->system_now());
  }
  if (!changed) return;
  store::log_event(core.store, needs_rebind ? "warning" : "info", "wechat_watch_state", room.id,
                   room.name, "[视频号值守] 状态已更新", detail);
}

// The answer holds only for the moment the mutex is held, which is why a round asks again after
// each helper run whose result it means to use.
bool task_is_current(core::CoreState& core, const std::string& room_id, std::uint64_t generation) {
  if (exiting(core)) return false;
  std::lock_guard lock(core.wechat_watch.mutex);
  auto it = core.wechat_watch.entries.find(room_id);
  return it != core.wechat_watch.entries.end() && it->second.generation == generation &&
         !it->second.needs_rebind;
}

}  // namespace plumacast::sites::wechat
