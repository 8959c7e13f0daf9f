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

// The bidirectional formatting controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069): invisible, yet they turn the text shown
// after them around, so a name could pass for another.
bool is_bidi_control(char32_t c);

// A name or label from outside as it may be kept and shown: invalid UTF-8
// made U+FFFD, control characters (U+0000..U+001F, U+007F..U+009F) and bidi
// controls dropped, white space trimmed, at most `max_chars` characters.
std::string clean_display_text(std::string_view text, std::size_t max_chars);

// A part of a file or folder name the program makes from outside text:
// invalid UTF-8 made U+FFFD, control characters and < > : " / \ | ? *
// made "_", bidi controls dropped, white space trimmed, no dot or space at
// either end (a leading dot hides the file, ".." would climb out of its
// folder), at most `max_chars` characters; `fallback` when nothing is left.
std::string file_name_part(std::string_view text, std::size_t max_chars, std::string_view fallback);

}  // namespace plumacast::base::text
