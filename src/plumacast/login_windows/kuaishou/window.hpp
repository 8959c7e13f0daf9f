#pragma once
// The official Kuaishou window in which the user passes the site's
// verification or logs in, the command that opens it, and the confirmation
// task that saves the session once the window shows the target room
// without a wall (or, in login mode, the user as signed in).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/logins.hpp"

namespace plumacast::login_windows::kuaishou {

inline constexpr std::string_view kWindowTitle = "泰萨直播录屏 · 快手验证（可选登录）";
inline constexpr std::string_view kWindowUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/145.0.0.0 Safari/537.36 Edg/145.0.0.0";
inline constexpr std::string_view kConsentText =
    "请本人确认只授权独立快手官方窗口，不读取其他浏览器账号";
inline constexpr std::string_view kOpenClearingText = "快手会话正在清除，请稍后";
inline constexpr std::string_view kOpenBusyText = "快手旧网页检测尚在退出，请稍后重新打开";
inline constexpr std::string_view kOpenCancelledText = "快手页面打开已取消";
inline constexpr std::string_view kOpenProxyChangedText =
    "快手代理已变化，旧窗口已关闭，请重新打开";
inline constexpr std::string_view kOpenFailedText =
    "快手官方窗口未能打开，请检查软件 HTTP 代理和 WebView2 环境后重试";
inline constexpr std::string_view kBadProxyText = "快手官方窗口 HTTP 代理格式无效";
inline constexpr std::string_view kProxyKindText =
    "快手官方窗口请使用不含用户名密码的 HTTP 代理；不会修改系统或其他平台代理";

inline constexpr int kConfirmChecks = 200;
inline constexpr std::chrono::seconds kConfirmPause{3};
inline constexpr std::chrono::seconds kOpenPermitWait{8};

// The message for a source that is no Kuaishou room link.
std::string bad_source_text();
// The site's account log-in page.
std::string login_page();

// "about:blank", or https without user name, password and port on a
// Kuaishou service domain.
bool is_allowed_navigation(std::string_view address);

// The window's description without title and sizes, or the proxy's
// failure text. An empty (trimmed) proxy: explicitly none.
base::Result<resolve::LoginWindowSpec> window_builder(std::string_view label,
                                                      std::string_view address,
                                                      std::string_view proxy,
                                                      const std::filesystem::path& data_dir);

// Evaluated in login mode: {signedIn} — a visible log-out control on a
// fully loaded page.
std::string signed_in_script();

base::Result<model::SessionStatus> open_kuaishou_verification(std::shared_ptr<core::CoreState> core,
                                                              bool consent, std::string_view source,
                                                              bool login);

// Up to 200 checks of the window, each after 3 s on the core's clock.
void confirmation_task(std::shared_ptr<core::CoreState> core, std::uint64_t generation,
                       std::string target, bool login_mode, std::stop_token stop);
void spawn_confirmation(std::shared_ptr<core::CoreState> core, std::uint64_t generation,
                        std::string target, bool login_mode);

}  // namespace plumacast::login_windows::kuaishou
