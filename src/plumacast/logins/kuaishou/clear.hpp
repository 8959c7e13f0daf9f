#pragma once
// Clearing the Kuaishou verification: the session is taken out of use at
// once, then the sealed record and the verified data folder are removed.

#include <chrono>
#include <stop_token>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/logins.hpp"

namespace plumacast::logins::kuaishou {

inline constexpr std::string_view kClearBusyText = "快手旧网页检测尚在退出，请再次清除";
inline constexpr std::string_view kClearRecordText = "快手本机授权记录清除失败，旧授权已停用";
inline constexpr std::string_view kClearFailedText = "快手本机窗口清理失败";
inline constexpr std::string_view kClearDroppedText = "快手窗口清理已取消";
inline constexpr std::string_view kClearTimeoutText = "快手本机窗口清理超时";
inline constexpr std::string_view kClearUnfinishedText =
    "旧快手授权已停用，但本机窗口或记录清除未完成，请重试";
inline constexpr std::string_view kNoWindowsText = "当前运行环境没有界面窗口，无法创建网页检测窗口";

// Waits of the clearing, on the core's clock.
inline constexpr std::chrono::seconds kClearPermitWait{8};
inline constexpr std::chrono::seconds kClearAnswerWait{8};

// Deletes kuaishou-verification.dat and the verified folder's cookies and
// website data, keeps fetch statuses other than "paused" and
// "verification", and answers the status for the proxy setting.
base::Result<model::SessionStatus> clear_kuaishou_verification(core::CoreState& core,
                                                               std::stop_token stop = {});

}  // namespace plumacast::logins::kuaishou
