#pragma once
// The page check that every Kuaishou page window runs: one page-state script
// evaluated up to 30 times, 500 ms apart, until the page gives a readable
// answer. The hidden probe window of the checks runs `probe_target_page`;
// the verification window's own check runs `probe_kuaishou_window`.

#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::kuaishou_verify {

inline constexpr int kProbeAttempts = 30;
inline constexpr std::chrono::milliseconds kProbeAttemptWait{500};
inline constexpr std::string_view kPageNotReadyText = "快手 WebView2 页面尚未准备完成";
inline constexpr std::string_view kOtherRoomText =
    "快手授权页面尚未返回目标直播间，继续等待；不采用其他页面结果";

// The script: the JSON text of one object (ready, host, pageUrl,
// verification, hasState, hasPlay, author, privateLive, liveSessionId,
// errorType, poster, representations, bodyText).
std::string page_state_script();

// With `require_target`, only the target room's own page is read. A stop
// request ends the loop with the check's stopped text.
Result<model::ResolveResult> probe_target_page(platform::HiddenWindow& window, bool require_target,
                                               std::string_view target, std::string_view quality,
                                               std::string_view room_name, std::stop_token stop,
                                               runtime::Clock& clock = runtime::real_clock());

}  // namespace plumacast::kuaishou_verify
