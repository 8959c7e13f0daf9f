#pragma once
// Turning a Douyin account id (抖音号) into the streamer's profile: the
// user-search page is opened in a hidden window, its result cards are read
// by a page script, and only a card whose shown account equals the id is
// taken.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/sites/arrival_lock.hpp"

namespace plumacast::sites::douyin {

inline constexpr std::string_view kDouyinSearchTitle = "泰萨直播录屏 · 查找抖音号";
inline constexpr std::string_view kBadAccountIdText =
    "抖音号格式无效，请输入账号资料中的唯一抖音号，不要输入昵称";

// The process-wide turn of the hidden Douyin windows: waiters are served in
// arrival order; a waiter whose stop is requested leaves the queue.
using DouyinWindowLock = ArrivalOrderLock;

DouyinWindowLock& douyin_window_lock();

// The search address: the web site's /search/, a second slash, the id
// percent-encoded as a path segment, and type=user.
std::string douyin_search_address(std::string_view account_id);

// The page script: answers a DouyinSearchProbe as JSON text.
std::string_view douyin_search_script();

// Found, nothing yet (std::monostate), or an error text.
using SearchReading = std::variant<model::ResolveResult, std::monostate, base::Error>;
SearchReading parse_douyin_search_result(const base::json::Value& probe,
                                         std::string_view account_id);

// The window goes through the proxy setting like every Douyin window (a
// proxy the windows cannot use fails the search with the check's text).
base::Result<model::ResolveResult> douyin_search_account(std::string_view text,
                                                         const resolve::ResolveHost& app,
                                                         std::string_view proxy,
                                                         std::stop_token stop = {});

}  // namespace plumacast::sites::douyin
