#pragma once
// The program's own Douyin login window: the user signs in there by hand,
// the probe reads what the page shows into the stored login word, the
// watcher confirms a fresh login and the logout clears the profile's
// browsing data. The login itself is never read or stored here.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::product {

inline constexpr std::string_view kLoginWindowLabel = "douyin-product-login";
inline constexpr std::string_view kLoginStartPage = "https://live.douyin.com/";
inline constexpr std::string_view kLoginWindowTitle = "泰萨直播录屏 · 登录抖音";
inline constexpr std::string_view kLoginUnreadableText = "抖音登录页面暂时无法读取";
inline constexpr int kLoginProbeEvaluations = 8;
inline constexpr std::chrono::milliseconds kLoginProbePause{400};
inline constexpr int kLoginWatchRounds = 90;
inline constexpr std::chrono::seconds kLoginWatchPause{2};
inline constexpr std::string_view kNoWindowsText = "当前运行环境没有界面窗口。";
inline constexpr std::string_view kLogoutClearFailedText = "抖音登录数据清除失败";
inline constexpr std::string_view kLogoutClearTimeoutText = "抖音登录数据清除超时";
// How long the logout waits for the engine's clearing (on the core's clock).
inline constexpr std::chrono::seconds kLogoutClearWait{15};

// The answer of the two open commands while the user signs in.
model::DouyinLoginStatus waiting_for_login_status();

// The browsing profile shared by the login window, the observer windows and
// the hidden Douyin windows of stream resolution.
base::Result<std::filesystem::path> webview_profile_dir(const core::AppHandle& app);

// Finds the login window or builds it (visible as asked, on the start
// page); mutes it, and reloads, shows and focuses an existing one as asked.
base::Result<resolve::LoginWindowRef> open_login_window(core::CoreState& core, bool visible,
                                                        bool reload);

// The two open commands: the window up and focused, a new watcher running.
base::Result<model::DouyinLoginStatus> show_login_window(
    const std::shared_ptr<core::CoreState>& core, bool reload);

// Reads the login page up to 8 times, stores the word and, on a login, lets
// the waiting starts go ahead. A hidden probe closes a window it created.
base::Result<model::DouyinLoginStatus> probe_douyin_login(
    const std::shared_ptr<core::CoreState>& core, bool show);

// Probes every 2 s, for at most 90 rounds, while the window is open; logs
// the first confirmed login.
void watch_douyin_login(const std::shared_ptr<core::CoreState>& core, std::stop_token stop);

// Pauses all tracking, clears the profile's browsing data, closes the window
// and stores "logged_out".
base::Result<model::DouyinLoginStatus> logout_douyin(const std::shared_ptr<core::CoreState>& core);

}  // namespace plumacast::product
