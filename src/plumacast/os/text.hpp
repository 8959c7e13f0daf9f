#pragma once
// Small text helpers for bytes that come from outside: child outputs and
// file-system paths, which need not be valid UTF-8.

#include <string_view>

#include "plumacast/base/text.hpp"

namespace plumacast::os {

// `bytes` with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
using base::text::lossy_utf8;

using base::text::is_valid_utf8;

// `text` without Unicode white space (the White_Space property) at either
// end. Invalid UTF-8 at an end stops the trimming there.
inline std::string_view trim_white_space(std::string_view text) {
  return plumacast::base::text::trim(text);
}

}  // namespace plumacast::os
