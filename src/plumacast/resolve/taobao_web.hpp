#pragma once
// Taobao Live room addresses and the live-detail reply of the Taobao h5 API:
// the reply (JSON or JSONP, as the page receives it) becomes a normalised
// observation, and the observation becomes the check's answer. Pure text
// and JSON work: no I/O, no locks, no clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/model/results.hpp"
#include "plumacast/resolve/failure.hpp"
#include "plumacast/resolve/site_links.hpp"

namespace plumacast::resolve::taobao_web {

using resolve::FailureCategory;
using Json = nlohmann::json;

template <class T>
using Decided = std::expected<T, FailureCategory>;

// Replies above this are refused, whichever way they were caught.
inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
// Longest stream address or definition text taken from a reply.
inline constexpr std::size_t kMaxUrlTextBytes = 16000;
inline constexpr std::size_t kMaxUrlEntries = 100;

// https://<live host>/live?liveId=<id>; none exactly when `parse_live_id`
// gives none.
std::optional<std::string> canonical_live_url(std::string_view address);

// The observation of one detail reply for the expected live id:
// {"liveId", "streamStatus" ("1"/"0"), "replay", "broadCaster":
// {"accountName"} or null, "liveUrlList"}. A reply that claims a live stream
// is only accepted when it also yields a usable stream address.
Decided<Json> parse_detail_reply(std::string_view body, std::string_view expected_live_id);
// The same reading without the check of the stream addresses: for a reader
// that refuses unusable addresses its own way.
Decided<Json> read_detail_reply(std::string_view body, std::string_view expected_live_id);

// "1" streaming, "0" not streaming (a replay counts as not streaming).
Decided<std::string> normalise_stream_status(const Json& data);

// The answer of a check for an observation: live with the stream of the
// quality asked for (the best that exists when fewer are offered), or not
// live.
Decided<model::ResolveResult> decide_live(const Json& observation, std::string_view live_page_url,
                                          std::string_view quality,
                                          std::string_view default_room_name);

struct TaobaoStreamCandidate {
  std::int32_t rank = -1;         // lld 0, ld 1, md 2, hd 3, ud 4; else -1
  std::vector<std::string> urls;  // flv before hls; one or two
};

// The rank of a liveUrlList entry by its "definition", else its
// "newDefinition": lld 0 … ud 4, -1 for any other word or none.
std::int32_t entry_rank(const Json& entry);

// The usable addresses of one liveUrlList entry. Addresses on this machine
// or the user's own network are refused.
std::optional<TaobaoStreamCandidate> pick_stream_url(const Json& entry);

// A string as it is; a non-negative integer as its digits; else none.
std::optional<std::string> json_text(const Json& value);
// True when the value has no text form or its text differs.
bool json_text_differs(std::string_view expected, const Json& value);
// The text form of the object's "liveId"; none when absent.
std::optional<std::string> json_live_id(const Json& object);
// broadCaster.accountName, else accountNick, when a string.
std::optional<std::string> account_name(const Json& data);
// The entry's flvUrl, hlsUrl, definition and newDefinition strings of at
// most 16000 bytes; an entry that is no object gives an empty object.
Json reduce_url_entry(const Json& entry);

}  // namespace plumacast::resolve::taobao_web
