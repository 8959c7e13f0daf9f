#pragma once
// The streamer's name and avatar in any platform's stream data, and the
// Rednote enrichment: the streamer and stream addresses of the raw room data
// and the name and avatar of the Rednote desktop page.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linkscout/budget.hpp"
#include "linkscout/streams/library.hpp"
#include "linkscout/streams/page_state.hpp"
#include "plumacast/base/json.hpp"

namespace linkscout {

using Value = plumacast::base::json::Value;
using KeyPath = std::vector<std::string_view>;

// The Rednote hosts of the enrichment.
inline constexpr std::string_view kRednoteExplorePage = "https://www.xiaohongshu.com/explore";
inline constexpr std::string_view kRednoteCdnPlayHost = "live-play.xhscdn.com";
inline constexpr std::string_view kRednoteCdnLiveHost = "live.xhscdn.com";

// The lookup tables: paths tried in order, key sets used for membership.
std::span<const KeyPath> common_name_paths();
std::span<const std::string_view> common_name_keys();
std::span<const KeyPath> common_avatar_paths();
std::span<const std::string_view> common_avatar_keys();

// Not null, false, 0, "", [] or {}.
bool non_empty(const Value& v);

// Profile fields: "anchor_name", "avatar", "avatar_url", each only with a
// non-empty value. Fails when the data, or a Douyin owner/user/anchor or a
// Kuaishou author that is present and non-empty, is not a mapping.
plumacast::base::Result<Value> extract_profile_fields(const Value& data, std::string_view platform);

// A copy of `data` (an empty mapping without one) with the streamer and the
// stream addresses of the raw room data written into it.
Value merge_rednote_raw_fields(const Value* data, const Value& raw);

Value extract_rednote_desktop_profile(std::string_view page);

// At most three page requests, never failing; empty fields when none gives
// a name or an avatar, or when the budget runs out first.
Value fetch_rednote_desktop_profile(streams::Resolver& resolver, std::string_view address,
                                    Budget& budget);

// The page state text with every bare `undefined` outside strings as null.
using streams::page_state::undefined_to_null;

// Writes every non-empty field of `fields` into `doc` (a present key keeps
// its place).
void write_fields(Value& doc, const Value& fields);

// ---- lookups (empty text when nothing is found) -------------------------------

const Value* _deep_get(const Value& value, std::span<const std::string_view> path);
std::string _first_avatar_url(const Value& value);
std::string _first_text(const Value& mapping, std::span<const KeyPath> paths);
std::string _first_avatar_from_paths(const Value& mapping, std::span<const KeyPath> paths);
std::string _deep_first_text_by_keys(const Value& value, std::span<const std::string_view> keys);
std::string _deep_first_avatar_by_keys(const Value& value, std::span<const std::string_view> keys);
std::string _deep_first_string_by_key(const Value& value, std::string_view key);

}  // namespace linkscout
