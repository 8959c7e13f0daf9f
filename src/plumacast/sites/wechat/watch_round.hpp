#pragma once
// One watch round of a WeChat Channels task: a look at the bound home page
// ("poll"), and when it shows the streamer live, a capture aimed at the live
// window followed by the return to the home page ("restore"). Rounds,
// binds and other rounds never overlap (the runtime's bind permit).

#include <cstdint>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::sites::wechat {

inline constexpr std::string_view kCalibratingText =
    "尚未验证当前微信页面的开播入口支持，不能据此认定主播未开播；请在主播开播时先验证一次";

// `force` for a fresh stream of a running recording (reconnect, thumbnail,
// health check): the home page is then looked at again, at most every 90 s.
base::Result<model::ResolveResult> poll(core::CoreState& core, const model::Room& room, bool force);

// The checked live result of a capture reply; `now_unix` for the expiry
// parameters of the stream address.
base::Result<model::ResolveResult> live_result(const model::Room& room,
                                               std::string_view binding_name,
                                               const base::json::Value& reply,
                                               std::int64_t now_unix);
model::ResolveResult offline_result(const model::Room& room, bool live_verified);
model::ResolveResult attention_result(const model::Room& room, std::string_view text);

}  // namespace plumacast::sites::wechat
