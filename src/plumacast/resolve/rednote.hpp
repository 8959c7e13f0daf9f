#pragma once
// Rednote (小红书) address rules: hosts, short links, 24-character ids,
// profile pages, account aliases and live-room addresses.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve::rednote {

bool is_rednote_host(std::string_view host);
// https, no credentials, port absent or 443, a Rednote host.
bool is_https_rednote_url(const url::Url& u);
// The text as written (no normalisation) is an https link on a short-link host.
bool is_short_link(std::string_view text);
bool is_hex_id24(std::string_view text);
// The user id of a profile page /user/profile/<24 hex>, lower-cased.
std::optional<std::string> profile_user_id(std::string_view text);
// The id after an alias prefix ("小红书号", "小红书", "xhs", "rednote") and a
// separator ("#", ":", "："); it may be empty.
std::optional<std::string> account_alias_id(std::string_view text);
// The serialised address when a path segment is "live" or "livestream".
std::optional<std::string> live_room_url(std::string_view text);

// Follows a short link with one GET (the client's redirect rule decides the
// hops; the body is not read) and gives the canonical profile or live-room
// address it lands on; the text unchanged otherwise. Never fails.
std::string expand_short_link(const net::HttpClient& client, std::string_view text);

inline constexpr std::string_view kProfileMonitoringOffText =
    "小红书主页监控已停用，请使用有效直播间链接重新添加；已有任务和录像保留";
inline constexpr std::string_view kNoLiveRoomText =
    "小红书地址未定位到可用直播间，请粘贴有效直播间链接";
inline constexpr std::string_view kNoUsableStreamText =
    "小红书直播间暂未返回可用直播流，当前状态暂时无法确认";

// The live check of a Rednote room: only live-room addresses are watched (a
// short link is followed first); linkscout is asked with the live-room
// address, and only a live answer with a stream that needs no verification
// is accepted. The account id comes from the address's host_id alone.
base::Result<model::ResolveResult> check_room(const resolve::ResolveHost& app,
                                              const model::Room& room,
                                              const model::Settings& settings,
                                              std::stop_token stop = {});

}  // namespace plumacast::resolve::rednote
