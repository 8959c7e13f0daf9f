#pragma once
// The Douyin streamer's facts inside the large JSON documents of a profile
// page or a helper answer, where the streamer's own user object and rooms
// are mixed with other streamers': only facts of the requested anchor id
// (sec_uid) count, and a state is reported only when exactly one definite
// state was seen ("live" only with exactly one live-room address).
// Everything else is an uncertainty message that keeps the room watched.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::sites::douyin {

// Keys sorted: members are scanned in sorted key order.
using Json = nlohmann::json;

inline constexpr std::size_t kMaxVisited = 30000;
inline constexpr int kMaxDepth = 32;

inline constexpr std::string_view kNoClearStateText =
    "抖音主页未返回该主播的明确开播状态，当前状态暂时无法确认，将继续值守";
inline constexpr std::string_view kLiveEntryUnconfirmedText =
    "抖音主页已显示开播，但直播入口尚未确认，当前状态暂时无法确认，将继续值守";
inline constexpr std::string_view kNoAnchorText = "抖音主页缺少稳定主播标识";
inline constexpr std::string_view kAnchorMismatchText =
    "抖音主页返回的主播标识与任务不一致，当前状态暂时无法确认，将继续值守";

struct DouyinProfileFacts {
  std::string nickname;
  std::string avatar_url;
  std::set<std::string> live_room_urls;
  std::set<std::string> live_session_ids;
  std::size_t visited = 0;
  bool live_seen = false;
  bool offline_seen = false;
};

std::optional<std::string> stable_anchor_id(const Json& value);
std::optional<std::int64_t> json_as_integer(const Json* value);
// One JSON document, or form-encoded JSON text (beginning with "%"). Values
// nested deeper than a scan reads are dropped while reading.
std::optional<Json> parse_json_text(std::string_view text);
void note_live_room(DouyinProfileFacts& facts, const Json* value);
void scan_room(DouyinProfileFacts& facts, const Json& room, std::string_view anchor,
               const Json* parent);
void scan_value(DouyinProfileFacts& facts, const Json& value, std::string_view anchor, int depth);
base::Result<model::ResolveResult> decide_live_state(DouyinProfileFacts facts,
                                                     std::string_view anchor,
                                                     std::string_view fallback_name);
inline constexpr std::size_t kMaxPageBytes = 3145728;
inline constexpr std::string_view kPageSizeOrAnchorText = "抖音主页响应大小或主播标识异常";
inline constexpr std::string_view kLoadingPageText =
    "抖音主页返回加载校验页，未返回主播资料，当前状态暂时无法确认，将继续值守";

// The decision of a profile page's text: every JSON piece its scripts hand
// their own code is scanned (page-state globals, server-component pushes,
// record lines), within fixed limits.
base::Result<model::ResolveResult> fetch_profile_page(std::string_view page,
                                                      std::string_view anchor,
                                                      std::string_view fallback_name);
// One script text: a whole JSON document, else server-component record lines.
void scan_script_text(DouyinProfileFacts& facts, std::string_view text, std::string_view anchor);

base::Result<model::ResolveResult> profile_state_from_json(const Json& value,
                                                           std::string_view anchor,
                                                           std::string_view fallback_name);

}  // namespace plumacast::sites::douyin

namespace plumacast::sites::douyin {

// Fills the helper's stream result with the room's identity and what the
// homepage told.
model::ResolveResult complete_douyin_result(model::ResolveResult result,
                                            std::string_view canonical_address,
                                            std::string_view account_id,
                                            const std::optional<model::ResolveResult>& profile);

// The homepage result stands only when it names the room's own profile id.
base::Result<model::ResolveResult> check_douyin_anchor(model::ResolveResult result,
                                                       std::string_view room_address);

}  // namespace plumacast::sites::douyin
