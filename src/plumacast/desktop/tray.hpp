#pragma once
// The tray icon with its menu (an AppIndicator: the menu opens on a click).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::string icon;                // the icon file's bytes (PNG or SVG); required
  std::string icon_extension;      // "png" or "svg"
  std::filesystem::path icon_dir;  // where the icon file is written for the indicator
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_item;  // main thread
};

// Main thread. Fails when there is no icon or the indicator cannot be made;
// a desktop without a tray host only warns.
base::Status build_tray(const TrayConfig& config);

}  // namespace plumacast::desktop
