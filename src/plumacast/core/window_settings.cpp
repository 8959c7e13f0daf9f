/*
 * Reads two shell settings from the store, each with its own fallback when loading fails, and
 * applies the start-at-login choice only when it differs from the present state.
 */
#include "plumacast/core/window_settings.hpp"

#include "plumacast/store/app_state.hpp"

namespace plumacast::core {

bool minimize_to_tray_setting(CoreState& core) {
  auto lock = core.store.lock();
  auto settings = store::load_settings(*lock);
  return settings ? settings->minimize_to_tray : true;
}

bool autostart_setting(CoreState& core) {
  auto lock = core.store.lock();
  auto settings = store::load_settings(*lock);
  return settings ? settings->autostart_enabled : false;
}

base::Status sync_autostart(AppHandle& app, bool enabled) {
  auto current = app.autostart_enabled();
  // After a failed query, enabling still tries to write the entry, while disabling returns success
  // without touching it.
  bool on = current && *current;
  if (enabled == on) return {};
  if (auto st = app.set_autostart(enabled); !st)
    return base::fail(enabled ? "无法启用开机自动启动" : "无法关闭开机自动启动");
  return {};
}

}  // namespace plumacast::core
