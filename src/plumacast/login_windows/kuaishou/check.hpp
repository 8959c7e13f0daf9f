#pragma once
// The user's own check of the official Kuaishou window: the session in the
// window is adopted only when the window shows the very room it was opened
// for, with a definite page state and no verification left.

#include <chrono>
#include <stop_token>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/logins.hpp"

namespace plumacast::login_windows::kuaishou {

inline constexpr std::chrono::seconds kCheckPermitWait{8};
inline constexpr std::string_view kCheckBusyText = "快手网页仍在检测或清理，请稍后";
inline constexpr std::string_view kCheckClearingText = "快手会话正在清除";
inline constexpr std::string_view kCheckOtherTargetText =
    "目标地址已变化，请先重新打开该快手官方页面，不采用旧目标的检查结果";
inline constexpr std::string_view kCheckNoWindowText = "请先由本人打开快手官方页面并完成验证";
inline constexpr std::string_view kCheckCancelledText = "快手检查已取消，未恢复旧授权";
inline constexpr std::string_view kCheckStillWalledText = "快手仍要求观看资格或验证，尚未启用会话";
inline constexpr std::string_view kCheckNoStreamText = "该快手页面尚未返回可录制直播源";

base::Result<model::SessionStatus> check_kuaishou_verification(core::CoreState& core,
                                                               std::string_view source,
                                                               std::stop_token stop = {});

}  // namespace plumacast::login_windows::kuaishou
