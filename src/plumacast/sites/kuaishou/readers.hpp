#pragma once
// Readers of the two Kuaishou documents that end a check: the state object
// of the live page and the answer of the page-probe script. Both give a
// live, private or offline result or an error; neither calls a room offline
// without the page saying so.

#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::sites::kuaishou {

// The `window.__INITIAL_STATE__` object of a live page's HTML.
base::Result<model::ResolveResult> parse_kuaishou_page_state(std::string_view page,
                                                             std::string_view page_url,
                                                             std::string_view quality,
                                                             std::string_view room_name);

// The probe script's answer.
base::Result<model::ResolveResult> parse_kuaishou_probe(const base::json::Value& probe,
                                                        std::string_view page_url,
                                                        std::string_view quality,
                                                        std::string_view room_name);

// Whether the answer shows a verification step (flag or page text).
bool kuaishou_probe_needs_verification(const base::json::Value& probe);

// Whether the probe ran on the expected room's live page: both addresses
// reduce to the same canonical live page.
bool kuaishou_page_matches_user(const base::json::Value& probe, std::string_view expected_room_url);

// "//host/x" gets "https:"; http(s) addresses stay; anything else is empty.
std::string kuaishou_image_url(const base::json::Value* value);

// True for true, an integer above 0, and "1", "true", "live", "online",
// "直播中" (ASCII case ignored).
bool json_number_or_bool(const base::json::Value* value);

}  // namespace plumacast::sites::kuaishou
