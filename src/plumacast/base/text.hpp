#pragma once
// UTF-8 helpers shared by every module that takes text from outside (files,
// the database, child outputs, pasted addresses).

#include <cstddef>
#include <string>
#include <string_view>

namespace plumacast::base::text {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no UTF-16
// surrogates, nothing past U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end. Invalid UTF-8 at an end
// counts as text: the trimming stops there.
std::string_view trim(std::string_view text);

// The number of characters (Unicode scalar values); each byte of an invalid
// sequence counts as one, so a length limit can never be slipped past.
std::size_t char_count(std::string_view text);

// The first `max` characters of `text`, counted as char_count does.
std::string_view take_chars(std::string_view text, std::size_t max);

}  // namespace plumacast::base::text
