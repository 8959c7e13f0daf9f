#pragma once
// The Taobao official window: its builder base (data folder and proxy
// rule), the page scripts that ask the page whether a user is signed in,
// the confirmation task, and the open and check commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/login_windows/taobao/login.hpp"
#include "plumacast/logins/login_window.hpp"

namespace plumacast::login_windows::taobao {

inline constexpr std::string_view kFolderInvalidText = "淘宝独立窗口目录无效";
inline constexpr std::string_view kFolderReparseText = "淘宝独立窗口不能使用重解析目录";
inline constexpr std::string_view kProxyInvalidText = "淘宝官方窗口代理地址无效";
inline constexpr std::string_view kProxyKindText = "淘宝官方窗口需要不含账号密码的 HTTP 代理";
inline constexpr std::string_view kPageNotReadyText = "淘宝官方页面尚未就绪";
inline constexpr std::string_view kOldWindowText = "淘宝旧窗口尚未关闭，请稍后重试";

// The base of every window on taobao-login-profile: the label, about:blank,
// the folder (made when missing; a link or a mount point refused), the
// proxy (plain http without credentials, or explicitly none), the Taobao
// navigation filter. The caller adds title, size and visibility.
base::Result<resolve::LoginWindowSpec> open_window(const resolve::ResolveHost& app,
                                                   std::string_view label, std::string_view proxy);

// The login check, with "__OPERATION__" where the operation text goes as a
// JSON string; it answers {stage, fresh} and keeps account data in the page.
std::string login_check_script();
// The script for one operation: "<attempt>-<operation number>".
std::string login_check_for(std::uint64_t attempt, std::uint64_t operation);

// Closes the window "taobao-login" and waits (40 looks, 50 ms apart) until
// it is gone.
base::Status close_old_window(core::CoreState& core);

// At most 300 rounds of 2 s on the core's clock.
void confirm_login_task(std::shared_ptr<core::CoreState> core, std::uint64_t attempt,
                        std::string proxy, std::string source, std::stop_token stop);

base::Result<model::SessionStatus> open_taobao_login(std::shared_ptr<core::CoreState> core,
                                                     bool consent, const std::string& source,
                                                     bool login);
base::Result<model::SessionStatus> check_taobao_login(core::CoreState& core,
                                                      const std::string& source);

}  // namespace plumacast::login_windows::taobao
