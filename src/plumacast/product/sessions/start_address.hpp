#pragma once
// Which pages a product observer may open, the room id in a live page's
// address, and the label of an observer window.

#include <optional>
#include <string>
#include <string_view>

#include "plumacast/resolve/url.hpp"

namespace plumacast::product::sessions {

// https on the Douyin domain itself or one of its subdomains, nothing else.
bool is_douyin_url(const resolve::url::Url& address);

// The first non-empty "/"-separated piece made only of ASCII digits.
std::optional<std::string> first_numeric_segment(std::string_view text);

// "douyin-product-{}-{}": the first 16 ASCII letters and digits of the
// recording id, then 8 hex digits of a new random UUID, so a restarted
// session of the same recording gets a window of its own.
std::string observer_window_label(std::string_view recording_id);

}  // namespace plumacast::product::sessions
