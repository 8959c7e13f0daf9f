/*
 * Checks global settings, stores them and carries the changes into running recordings. A save
 * normalizes and trims first, runs the checks that can refuse it, syncs autostart, writes the
 * record, then reads it back and works from the stored values. The store lock and the
 * active-recordings lock are taken in separate short scopes, never nested here. The page's save
 * and the folder-only change both go through the same save, so they obey the same checks.
 */
#include "plumacast/core/settings_commands.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "plumacast/core/health_tracker.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/core/room_policy.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/core/window_settings.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

// A new stall-recovery rule judges running files from now on, as if each
// had just started; recordings that are recovering or ending keep theirs.
void reseed_health_trackers(CoreState& core) {
  // The shared pointers are copied so that the map lock is released before files are observed and
  // health locks taken; a task removed from the map meanwhile stays alive through its copy.
  std::vector<std::shared_ptr<ActiveTask>> tasks;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& [room_id, task] : core.active_recordings.value)
      if (task) tasks.push_back(task);
  }
  const std::uint64_t now = core.schedule_now();
  for (const auto& task : tasks) {
    if (task->stop_phase.load() != 0) continue;
    const FileObservation file = observe_current_file(*task->current_file);
    std::lock_guard lock(task->health_mutex);
    health_tracker_watch_file(task->health, file, now);
  }
}

}  // namespace

base::Result<resolve::url::Url> validate_webhook_url(std::string_view kind,
                                                     std::string_view address) {
  auto parsed = resolve::url::Url::parse(os::trim_white_space(address));
  if (!parsed) return base::fail("Webhook 地址格式不正确");
  if (parsed->scheme() != "https") return base::fail("Webhook 必须使用 HTTPS 地址");
  const std::string host = resolve::text::ascii_lower(parsed->host_or_empty());
  // Feishu accepts either of two hosts. A kind that is neither feishu nor dingtalk is held to the
  // WeCom host, so an unknown kind is not let through unchecked.
  const bool official = kind == "feishu" ? host == resolve::hosts::kFeishuBotHost ||
                                               host == resolve::hosts::kLarkBotHost
                        : kind == "dingtalk" ? host == resolve::hosts::kDingtalkBotHost
                                             : host == resolve::hosts::kWecomBotHost;
  if (!official) return base::fail("Webhook 地址与所选平台不匹配");
  return *parsed;
}

base::Result<model::Settings> save_settings(CoreState& core, model::Settings settings) {
  // Normalizing comes before the checks, so they judge the values that will be stored rather than
  // those sent.
  settings = model::normalize_settings(std::move(settings));
  settings.record_dir = std::string(os::trim_white_space(settings.record_dir));
  settings.fallback_record_dir = std::string(os::trim_white_space(settings.fallback_record_dir));
  if (settings.record_dir.empty()) return base::fail("录制目录不能为空");
  // A switch with nowhere to switch to would turn into a stop at the disk
  // guard while the user believes recordings move on.
  if (settings.low_space_action == "switch" && settings.fallback_record_dir.empty())
    return base::fail("请先选择备用录制目录");
  if (auto st = check_record_folder("录制目录", settings.record_dir); !st)
    return std::unexpected(st.error());
  // A fallback folder is checked whenever one is given, even if the low-space action does not
  // switch to it.
  if (!settings.fallback_record_dir.empty()) {
    if (auto st = check_record_folder("备用录制目录", settings.fallback_record_dir); !st)
      return std::unexpected(st.error());
  }
  // What the recordings, the checks and the notices would refuse later is
  // refused now, with the same checks, before anything is stored.
  if (!os::trim_white_space(settings.proxy).empty()) {
    if (auto address = resolve::net::client_proxy_address(settings.proxy); !address)
      return std::unexpected(address.error());
  }
  if (settings.webhook_enabled) {
    if (auto address = validate_webhook_url(settings.webhook_kind, settings.webhook_url); !address)
      return std::unexpected(address.error());
  }
  {
    // A folder that already exists is not an error here. Creation has to precede the writability
    // check below, which needs a folder to test.
    std::error_code ec;
    std::filesystem::create_directories(settings.record_dir, ec);
    if (ec) return base::fail(fmt::format("无法创建录制目录：{}", settings.record_dir));
  }
  if (auto st = check_record_folder_writable("录制目录", settings.record_dir); !st)
    return std::unexpected(st.error());
  // The fallback folder is made when it is first needed; one that is there
  // already must take files.
  std::error_code fallback_ec;
  if (!settings.fallback_record_dir.empty() &&
      std::filesystem::exists(settings.fallback_record_dir, fallback_ec)) {
    if (auto st = check_record_folder_writable("备用录制目录", settings.fallback_record_dir); !st)
      return std::unexpected(st.error());
  }
  // Autostart is synced before the write, so a failure here leaves the stored settings as they
  // were. Without an app there is nothing to sync, and only a request to enable it is refused.
  if (core.app) {
    if (auto st = sync_autostart(*core.app, settings.autostart_enabled); !st)
      return std::unexpected(st.error());
  } else if (settings.autostart_enabled) {
    return base::fail("无法启用开机自动启动");
  }

  bool stall_before = false;
  {
    // The old stall switch is read under the same lock as the write, so the comparison below is
    // with the very record being replaced.
    auto lock = core.store.lock();
    auto current = store::load_settings(*lock);
    if (!current) return std::unexpected(current.error());
    stall_before = current->stall_recovery_enabled;
    if (auto st = store::write_settings(*lock, settings); !st) return std::unexpected(st.error());
  }
  // Reseeding happens only when the switch flips; otherwise each unrelated save would restart the
  // stall timing of running files.
  if (stall_before != settings.stall_recovery_enabled) reseed_health_trackers(core);

  model::Settings saved;
  std::set<std::string> inherit_rooms;
  {
    auto lock = core.store.lock();
    auto loaded = store::load_settings(*lock);
    if (!loaded) return std::unexpected(loaded.error());
    saved = std::move(*loaded);
  }
  // Compares the record read back with what was just written, so a folder that did not persist is
  // reported instead of success.
  if (saved.record_dir != settings.record_dir) return base::fail("录制目录保存校验失败，请重试");
  {
    auto lock = core.store.lock();
    auto rooms = store::list_rooms(*lock);
    if (!rooms) return std::unexpected(rooms.error());
    // Only ids are kept, letting the store lock go before the active-recordings lock is taken.
    for (const auto& room : *rooms)
      if (room.max_duration_mode == "inherit") inherit_rooms.insert(room.id);
  }

  // For example, 1.5 hours gives 5400 seconds, while 0 hours gives 0, no limit.
  const std::uint64_t limit = duration_limit_from_hours(saved.max_hours);
  std::size_t applied = 0;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& [room_id, task] : core.active_recordings.value) {
      // Rooms with their own limit, or with it turned off, keep what their task already has.
      if (!task || !inherit_rooms.contains(room_id)) continue;
      task->duration_limit_seconds.exchange(limit);
      // Counts the inheriting tasks reached, including those whose limit was already this value.
      ++applied;
    }
  }
  {
    auto lock = core.store.lock();
    (void)store::append_event_log(*lock, "info", "settings_saved", "", "", "录制守护设置已保存",
                                  "");
    // The settings are already stored by now, so a failed log entry does not fail the save.
    if (applied > 0)
      (void)store::append_event_log(
          *lock, "info", "duration_limit_updated", "", "",
          "最长录制时长已立即应用到正在录制的继承任务",
          fmt::format("任务数 {}；上限 {} 秒，0 表示不限", applied, limit));
  }
  return saved;
}

base::Result<model::Settings> save_settings_command(CoreState& core,
                                                    const model::Settings& settings,
                                                    const ProductFollow& product) {
  bool product_before = false;
  {
    auto lock = core.store.lock();
    auto current = store::load_settings(*lock);
    if (!current) return std::unexpected(current.error());
    // Must be read before the save, which overwrites it; afterwards a switch from off to on could
    // not be told from one that was already on.
    product_before = current->douyin_product_enabled;
  }
  auto saved = save_settings(core, settings);
  if (!saved) return saved;
  if (saved->douyin_product_enabled) {
    // Sessions are started only when the switch goes from off to on, but the start queue is run on
    // each save that leaves it on.
    if (!product_before && product.start_enabled_sessions) product.start_enabled_sessions();
    if (product.run_product_start_queue) product.run_product_start_queue();
  } else {
    // This takes the store lock itself and may wait up to 12 seconds for running sessions to
    // drain, so it must be called with no store lock held.
    pause_all_product_sessions(core, "paused", "商品讲解记录总开关已关闭");
  }
  return saved;
}

base::Result<model::Settings> set_record_dir(CoreState& core, const std::string& record_dir) {
  // The whole stored record is loaded so that the other settings survive the save. The scope ends
  // the lock before save_settings takes it again.
  model::Settings settings;
  {
    auto lock = core.store.lock();
    auto current = store::load_settings(*lock);
    if (!current) return std::unexpected(current.error());
    settings = std::move(*current);
  }
  settings.record_dir = record_dir;
  return save_settings(core, std::move(settings));
}

base::Result<std::optional<std::string>> choose_record_dir(
    AppHandle& app, const std::optional<std::string>& current_dir, const std::string& stored_dir) {
  std::string start =
      current_dir && !os::trim_white_space(*current_dir).empty() ? *current_dir : stored_dir;
  std::error_code ec;
  std::optional<std::string> existing;
  // The picker gets a starting folder only if it exists as a directory; a deleted or unplugged one
  // leaves the start unset.
  if (!start.empty() && std::filesystem::is_directory(start, ec)) existing = start;
  auto chosen = app.choose_folder(existing);
  if (!chosen) return std::unexpected(chosen.error());
  // Two layers are told apart: the outer one carries a picker failure, while an empty inner one is
  // a cancel and not an error.
  if (!*chosen) return std::optional<std::string>();
  return std::optional<std::string>(os::lossy_utf8(**chosen));
}

}  // namespace plumacast::core
