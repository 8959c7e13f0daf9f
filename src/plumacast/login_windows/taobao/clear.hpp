#pragma once
// Clearing the Taobao login: the session is taken out of use at once, the
// consent record is rewritten without approval, and the profile's cookies
// and website data are wiped through an offscreen clean-up window.

#include <chrono>
#include <stop_token>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::login_windows::taobao {

inline constexpr std::string_view kClearRunningText = "淘宝会话正在清除";
inline constexpr std::string_view kClearGateText = "淘宝旧检测仍在收尾，请稍后清除";
inline constexpr std::string_view kClearFailedText = "淘宝会话未能完全清除，请重试";
inline constexpr std::string_view kClearDroppedText = "淘宝会话清理取消";
inline constexpr std::string_view kClearTimeoutText = "淘宝会话清理超时";
inline constexpr std::string_view kClearUnfinishedText =
    "淘宝会话清理未完成，请重试；旧会话不会继续使用";
inline constexpr std::string_view kClearWindowPrefix = "taobao-clear-";

// Waits of the clearing, on the core's clock.
inline constexpr std::chrono::seconds kClearGateWait{8};
inline constexpr std::chrono::seconds kClearAnswerWait{10};

base::Result<model::SessionStatus> clear_taobao_login(core::CoreState& core,
                                                      std::stop_token stop = {});

}  // namespace plumacast::login_windows::taobao
