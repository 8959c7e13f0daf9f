#pragma once
// The page check that every Kuaishou page window runs: one page-state script
// evaluated up to 30 times, 500 ms apart, until the page gives a readable
// answer. The hidden probe window of the checks runs `probe_target_page`;
// the verification window's own check runs `probe_kuaishou_window`.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::sites::kuaishou {

inline constexpr int kProbeAttempts = 30;
inline constexpr std::chrono::milliseconds kProbeAttemptWait{500};
inline constexpr std::string_view kPageNotReadyText = "快手 WebView2 页面尚未准备完成";
inline constexpr std::string_view kOtherRoomText =
    "快手授权页面尚未返回目标直播间，继续等待；不采用其他页面结果";
inline constexpr std::string_view kWindowNotClearText =
    "快手官方页面尚未返回明确状态，请完成验证后再检查";
inline constexpr std::string_view kWindowOtherRoomText =
    "快手页面还未返回目标直播间；请完成官方验证或登录后再检查";

// The script: the JSON text of one object (ready, host, pageUrl,
// verification, hasState, hasPlay, author, privateLive, liveSessionId,
// errorType, poster, representations, bodyText).
std::string page_state_script();

// Evaluates the page-state script in some window.
using PageEvaluator = std::function<base::Result<base::json::Value>(std::string_view script)>;

struct PageLoopRules {
  std::string_view first_error;
  std::string_view other_room_text;
  bool require_target = false;
  // A reading that asks for a manual verification ends the loop at once.
  bool end_on_manual_verification = false;
  // The 30th attempt is followed by its wait too.
  bool wait_after_last = false;
};

// Up to 30 evaluations, 500 ms apart on `clock`, until the page gives a
// readable answer; the last failure otherwise. A stop request ends the loop
// with the check's stopped text.
base::Result<model::ResolveResult> read_page_state(
    const PageEvaluator& evaluate, const PageLoopRules& rules, std::string_view target,
    std::string_view quality, std::string_view room_name, std::stop_token stop, os::Clock& clock);

// With `require_target`, only the target room's own page is read.
base::Result<model::ResolveResult> probe_target_page(resolve::HiddenWindow& window,
                                                     bool require_target, std::string_view target,
                                                     std::string_view quality,
                                                     std::string_view room_name,
                                                     std::stop_token stop,
                                                     os::Clock& clock = os::real_clock());

}  // namespace plumacast::sites::kuaishou

namespace plumacast::sites::kuaishou {

// The verification window's own reading: only the target room's page
// counts, and a page that asks for a manual verification ends it at once.
// Its caller bounds it to 20 s.
base::Result<model::ResolveResult> probe_kuaishou_window(resolve::LoginWindow& window,
                                                         std::string_view target,
                                                         std::stop_token stop, os::Clock& clock);

}  // namespace plumacast::sites::kuaishou
