#pragma once
// The TikTok check over the saved login: its own client with the session's
// cookies, the public check run on it while the session is watched, and the
// session marked verified when it gave a recordable stream.

#include <optional>

#include "plumacast/logins/tiktok/login.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/sites/tiktok/check.hpp"

namespace plumacast::sites::tiktok {

// check_room on the input's client, given up (none) as soon as the session
// stops being current; the session is looked at every 100 ms.
std::optional<tiktok::TikTokResult<tiktok::CheckSuccess>> watched_check(
    const logins::tiktok::Session& session, const tiktok::CheckInput& input);

}  // namespace plumacast::sites::tiktok

namespace plumacast::sites::tiktok {

inline constexpr std::string_view kSessionEndedText = "本机 TK 授权已退出，已取消旧授权检测";
inline constexpr std::string_view kSessionClearedText = "TK 授权已清除，不采用旧登录结果";

// The input's client is ignored: the check builds its own from the session.
// `authorised_success` is set for a live result with a stream address.
TikTokResult<CheckSuccess> check_room_authorized(const logins::tiktok::Session& session,
                                                 const CheckInput& input, bool& authorised_success);

// The installed authorised check of the application: none when no usable
// login is saved for the input's proxy.
std::optional<TikTokResult<CheckSuccess>> check_saved_login(const resolve::ResolveHost& app,
                                                            const CheckInput& input,
                                                            bool& authorised_success);

}  // namespace plumacast::sites::tiktok
