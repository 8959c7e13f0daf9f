#pragma once
// The answer of a feature this version does not have yet.

#include <string_view>

namespace plumacast::base {

inline constexpr std::string_view kNotAvailableText =
    "此功能在当前版本中尚未提供，其他功能不受影响。";

}  // namespace plumacast::base
