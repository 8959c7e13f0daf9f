#pragma once
// Saving the Kuaishou verification record once the official window has
// confirmed the target room: the proxy and generation checks, the sealed
// file, and the state the new record enables.

#include <cstdint>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/logins.hpp"

namespace plumacast::logins::kuaishou {

inline constexpr std::string_view kProxyChangedText = "快手代理已变化，请重新打开官方窗口确认";
inline constexpr std::string_view kStaleSaveText = "快手旧检查已取消，不恢复旧会话";

// Stores a new record for `source`. `generation` is the one the caller's
// confirmation started under, `proxy` the trimmed proxy it used, `window`
// the official window, closed on success (may be null). Answers the new
// status, or the failure text.
base::Result<model::SessionStatus> save_record(core::CoreState& core,
                                               const resolve::LoginWindowRef& window,
                                               std::uint64_t generation, std::string_view proxy,
                                               std::string_view source);

}  // namespace plumacast::logins::kuaishou
