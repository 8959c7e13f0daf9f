#pragma once
// The live check of one Douyin room: its address becomes the streamer's
// profile or live room (account search, share-link expansion, the share page
// in a hidden window), then Douyin's own pages tell the state and linkscout
// the streams. A state is reported only on evidence: when the sources
// disagree or none is clear, the check fails with a text that keeps the room
// watched, never with "offline".

#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/sites/douyin/search.hpp"

namespace plumacast::sites::douyin {

inline constexpr std::string_view kDouyinWindowBusyText =
    "其他主播主页正在检测，当前状态暂时无法确认，稍后继续值守";
inline constexpr std::string_view kDouyinNotConvertibleText =
    "抖音链接暂时无法转换为主播主页或直播间；任务会保留并自动重试";
inline constexpr std::string_view kDouyinDisagreementText =
    "抖音主页与直播流检测结果暂不一致，当前状态暂时无法确认，将继续值守";
inline constexpr std::string_view kDouyinHomepageTooLargeText =
    "抖音主页响应过大，当前状态暂时无法确认";
inline constexpr std::string_view kDouyinHomepageRedirectText =
    "抖音主页重定向未返回原主播资料，当前状态暂时无法确认";
inline constexpr std::string_view kDouyinProxyInvalidText = "抖音检测代理地址无效";

// The window turn at once, or the busy error.
base::Result<DouyinWindowLock::Held> try_douyin_window_lock();

// Failures of the homepage and share-page roads, in the words the user sees:
// a missing or broken page is said plainly, anything else as "not confirmed".
base::Error douyin_homepage_error(const base::Error& failure);

// The profile page over HTTP, with the process-wide client of the trimmed
// proxy setting (cookies kept between checks), read by the page rules.
base::Result<model::ResolveResult> fetch_douyin_homepage(std::string_view canonical_address,
                                                         std::string_view room_name,
                                                         std::string_view proxy,
                                                         std::stop_token stop = {});

// `text` without the proxy setting's credentials: its user:password@ form
// and its password (as written and percent-decoded); a user name without a
// password only in its //user@ form.
std::string without_proxy_secret(std::string text, std::string_view proxy);

base::Result<model::ResolveResult> resolve_douyin(const resolve::ResolveHost& app,
                                                  const model::Room& room,
                                                  const model::Settings& settings,
                                                  std::stop_token stop = {});

}  // namespace plumacast::sites::douyin
