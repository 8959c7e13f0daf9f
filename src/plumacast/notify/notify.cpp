/*
 * Decides whether a room's event should reach the user and, if so, hands it to send_notification.
 * notify_start_task and notify_fail_task word their messages and pass them to spawn_notify, which
 * runs notify_event on a background task. Failures end here and are not passed back.
 */
#include "plumacast/notify/notify.hpp"

#include <algorithm>
#include <utility>

#include "plumacast/notify/notifications.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::notify {

void notify_event(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                  const std::string& event, const std::string& title, const std::string& body) {
  if (!core) return;
  // The observer sees every raised event (the recording flows are checked
  // through it); whether it goes out is decided below.
  if (core->notify_observer) core->notify_observer(room, event, title, body);
  base::Result<model::Settings> settings = [&] {
    auto lock = core->store.lock();
    return store::load_settings(*lock);
  }();
  if (!settings || !core->app) return;
  // "custom" replaces the global list and does not add to it: with live and fail wanted globally
  // and only start in the room, a live event is dropped. A mode other than "custom" or "off" uses
  // the global list.
  const std::vector<std::string>& wanted =
      room.notification_mode == "custom" ? room.notification_events
      : room.notification_mode == "off"  ? std::vector<std::string>{}
                                         : settings->notification_events;
  if (std::find(wanted.begin(), wanted.end(), event) == wanted.end()) return;
  // Best effort: a failed channel never reaches the raiser nor the log.
  (void)notify::send_notification(*core->app, *settings, title, body);
}

void spawn_notify(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                  const std::string& event, const std::string& title, const std::string& body) {
  if (!core) return;
  // Captured by value, because the caller's references may be gone when the task runs; the shared
  // pointer keeps the core state alive until then.
  core::background_tasks().spawn("notify", [core, room, event, title, body](std::stop_token) {
    notify_event(core, room, event, title, body);
  });
}

void notify_start_task(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                       const std::string& platform, const std::string& quality,
                       const std::string& record_format) {
  std::string format;
  // Only ASCII a to z change, so mp4 becomes MP4 and other bytes stay as they are.
  for (char c : record_format) format += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  spawn_notify(core, room, "start", "录制任务已启动，正在连接直播",
               room.name + "（" + std::string(resolve::display_name(platform)) +
                   "）正在连接直播源，格式 " + format + "，画质 " + quality +
                   "；实际写入状态请查看录制任务。");
}

void notify_fail_task(const model::Room& room, const std::shared_ptr<core::CoreState>& core,
                      const std::string& text) {
  spawn_notify(core, room, "fail", "自动录制检查未通过", os::redact_text(text));
}

}  // namespace plumacast::notify
