#pragma once
// The observer loop's readings of one drain, without side effects: whether
// the page is still the live room, the page-state text of the event log,
// whether a shopping message is recent, and whether the message stream
// counts as alive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/product/observer/drain.hpp"

namespace plumacast::product::observer {

// Page-clock ages below this count as fresh (milliseconds).
inline constexpr double kFreshAgeMs = 90'000.0;

// The live page's path and the drain's room path agree once every trailing
// "/" is removed; an address that does not parse never agrees.
bool same_room_path(std::string_view live_url, std::string_view room_path);

// The eleven "label=value" pairs joined by "；".
std::string page_state_text(const BrowserDrain& drain);

// A shopping message of this room (or of no stated room) younger than 90 s
// on the page clock.
bool has_recent_shopping_message(const BrowserDrain& drain);

// Present, finite, not negative and below 90 s.
bool is_fresh_age(std::optional<double> age_ms);

// Loaded, online, socket (when known) open and some activity that is fresh.
bool stream_alive(const BrowserDrain& drain, bool recent_message);

// The current product has an id (neither blank nor "0") and a title.
bool has_complete_current(const BrowserDrain& drain);

}  // namespace plumacast::product::observer
