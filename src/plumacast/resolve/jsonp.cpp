/*
 * Cuts the JSON text out of a callback reply: it takes what lies between the first "(" and the
 * last ")", then checks that the text before it looks like a callback. The JSON itself is not
 * parsed.
 */
#include "plumacast/resolve/jsonp.hpp"

#include <algorithm>

#include "plumacast/base/text.hpp"

namespace plumacast::resolve {

namespace {

bool callback_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '.';
}

bool callback_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), callback_char);
}

}  // namespace

std::optional<std::string_view> jsonp_payload(std::string_view body) {
  const auto open = body.find('(');
  const auto close = body.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view callback = body.substr(0, open);
  while (callback.starts_with("/**/")) callback.remove_prefix(4);
  // A guard that the callback exists: "window.cb && cb".
  if (const std::size_t guard = callback.find("&&"); guard != std::string_view::npos) {
    const std::string_view window = base::text::trim(callback.substr(0, guard));
    callback = base::text::trim(callback.substr(guard + 2));
    // The guard must be a dotted name under window; it is not compared with the callback's name.
    if (!window.starts_with("window.") || !callback_name(window)) return std::nullopt;
  }
  // A bare "({...})" passes; without a guard, "cb ({...})" fails on the space.
  if (!callback.empty() && !callback_name(callback)) return std::nullopt;
  const std::string_view payload = body.substr(open + 1, close - open - 1);
  const std::string_view inner = base::text::trim(payload);
  if (!inner.starts_with('{') && !inner.starts_with('[')) return std::nullopt;
  // Untrimmed, and a view into `body`, which must outlive it.
  return payload;
}

}  // namespace plumacast::resolve
