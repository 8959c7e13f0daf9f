#pragma once
// Room links found inside fetched pages: share landing pages, escaped JSON
// state, the final URL's query, and the result of the Douyin share-page
// probe script. Everything here is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::resolve {

// The page text with escaped slashes ("\/", "\u002F", "\u002f") and "&amp;"
// undone, in that order.
std::string unescape_page_text(std::string_view page);

// A canonical Douyin profile or live-room link from the page or its final URL.
std::optional<std::string> douyin_links_in_text(std::string_view final_url, std::string_view page);

// A canonical Kuaishou live-page URL from the page or its final URL.
std::optional<std::string> kuaishou_links_in_text(std::string_view final_url,
                                                  std::string_view page);

// One result of the share-page script: an error sentence, no link yet
// (nothing), or a canonical profile or live-room link.
base::Result<std::optional<std::string>> parse_douyin_share_probe(const base::json::Value& probe);

struct KuaishouStreamEntry {
  std::uint64_t bitrate = 0;
  std::string url;

  friend bool operator==(const KuaishouStreamEntry&, const KuaishouStreamEntry&) = default;
};

// A stream representation of the Kuaishou page state (bitrate as a number or
// a decimal text) or of the probe (bitrate as a number only); nothing when the
// entry has no http(s) url.
std::optional<KuaishouStreamEntry> kuaishou_page_stream_entry(const base::json::Value& entry);
std::optional<KuaishouStreamEntry> kuaishou_probe_stream_entry(const base::json::Value& entry);

}  // namespace plumacast::resolve
