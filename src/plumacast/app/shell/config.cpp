/*
 * Builds the fixed configuration as plain values: two windows, the page's security policy and the
 * tray entries. The window labels matter beyond this code, since commands receive the calling
 * window's label and some are refused to windows other than "main".
 */
#include "plumacast/app/shell/config.hpp"

namespace plumacast::app::shell {

std::string content_security_policy() {
  // Sources not named below fall back to 'self'. Media may use any port of the loopback address.
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self'; "
         "img-src 'self' data:; "
         "media-src 'self' http://127.0.0.1:*; "
         "connect-src 'self'";
}

AppConfig application_config() {
  AppConfig config;
  desktop::WindowConfig main;
  main.label = "main";
  main.title = std::string(kProductName);
  main.width = 820;
  main.height = 572;
  main.min_width = 700;
  main.min_height = 512;
  main.decorations = false;
  main.centered = true;
  config.windows.push_back(main);

  desktop::WindowConfig mini;
  mini.label = "mini";
  mini.title = std::string(kProductName) + " · 迷你控制";
  // Equal minimum, maximum and actual sizes pin the window, in addition to resizable being off.
  mini.width = mini.min_width = mini.max_width = 360;
  mini.height = mini.min_height = mini.max_height = 104;
  mini.decorations = false;
  mini.floating = true;
  mini.resizable = false;
  mini.transparent = true;
  mini.visible = false;
  mini.always_on_top = true;
  mini.skip_taskbar = true;
  config.windows.push_back(mini);

  config.content_security_policy = content_security_policy();
  config.tray_items = {{"show", "打开泰萨直播录屏"},
                       {"mini", "显示迷你录制窗"},
                       {"stop-all", "停止全部录制"},
                       {"quit", "退出"}};
  return config;
}

}  // namespace plumacast::app::shell
