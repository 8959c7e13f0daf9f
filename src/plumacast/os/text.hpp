#pragma once
// Small text helpers for bytes that come from outside: child outputs and
// file-system paths, which need not be valid UTF-8.

#include <string>
#include <string_view>

namespace plumacast::os {

// `bytes` with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either
// end. Invalid UTF-8 at an end stops the trimming there.
std::string_view trim_white_space(std::string_view text);

}  // namespace plumacast::os
