#pragma once
// JSONP replies: a callback call around a JSON text, as script-loaded
// services answer ("cb({...})", "/**/cb({...});",
// "window.cb && cb({...});").

#include <optional>
#include <string_view>

namespace plumacast::resolve {

// The JSON object or list inside a JSONP body; none for a body that is
// not one.
std::optional<std::string_view> jsonp_payload(std::string_view body);

}  // namespace plumacast::resolve
