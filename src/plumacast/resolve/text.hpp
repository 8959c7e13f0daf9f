#pragma once
// Small text helpers for pasted addresses and page texts: Unicode white
// space (the blanks of Chinese share texts included), ASCII case and UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/text.hpp"

namespace plumacast::resolve::text {

std::string ascii_lower(std::string_view s);
// The Unicode lower-case mapping of every character; invalid bytes stay.
std::string unicode_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

// One code point from the front of `s` (advancing it); nothing for an invalid
// sequence, in which case one byte is consumed.
std::optional<char32_t> next_code_point(std::string_view& s);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view s);

// Counts code points; an invalid byte counts as one.
std::size_t code_point_count(std::string_view s);

void append_utf8(std::string& out, char32_t c);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);
// Lower-case hexadecimal MD5 of the bytes (32 characters): only for the
// request signatures platforms define with it, never for secrets.
std::string md5_hex(std::string_view bytes);

// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Letters A-Z a-z, digits, ".", "_", "-": the characters of platform ids.
bool is_id_char(char c);
bool is_id_text(std::string_view s, std::size_t min_len, std::size_t max_len);

}  // namespace plumacast::resolve::text
