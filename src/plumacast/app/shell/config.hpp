#pragma once
// The application's fixed configuration: names, version, the two UI
// windows, the page's content-security policy and the tray. Compiled in;
// nothing here is read from a file or changes while the program runs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/desktop/tray.hpp"
#include "plumacast/desktop/windows.hpp"

namespace plumacast::app::shell {

inline constexpr std::string_view kProductName = "泰萨直播录屏";
inline constexpr std::string_view kEnglishName = "Revuzoz Live Recorder";
inline constexpr std::string_view kDescription = "A compact multi-platform live stream recorder";
inline constexpr std::string_view kPackageName = "plumacast";
inline constexpr std::string_view kVersion = "1.8.60";
inline constexpr std::string_view kAppId = "com.plumacast.desktop";
inline constexpr std::string_view kTrayId = "revuzoz-recorder-tray";
inline constexpr std::string_view kPageScheme = "plumacast";
inline constexpr std::string_view kAutostartArg = "--autostart";
// Said once a run, when closing the main window first hides it.
inline constexpr std::string_view kCloseNoticeTitle = "泰萨直播录屏仍在后台运行";
// It says recording goes on only while something records.
inline std::string close_notice_body(std::size_t recordings, bool watching) {
  const std::string_view now = recordings > 0 ? "录制照常进行"
                               : watching     ? "当前没有录制，自动值守照常进行"
                                              : "当前没有录制";
  return "窗口已收起到托盘，" + std::string(now) +
         "。点击托盘图标或再次启动程序可打开窗口；要结束程序，请在托盘菜单中选择“退出”。";
}

struct AppConfig {
  std::vector<desktop::WindowConfig> windows;
  std::string content_security_policy;
  std::vector<desktop::TrayItem> tray_items;
};

// "main" 820 × 572 (at least 700 × 512), "mini" 360 × 104 fixed; both
// undecorated and centred; "mini" transparent, hidden, always on top and
// kept out of the taskbar.
AppConfig application_config();

// The page may load only its own files; media of the transcript player come
// from the loopback listener on 127.0.0.1; the bridge is no network channel.
std::string content_security_policy();

}  // namespace plumacast::app::shell
