#include "plumacast/store/columns.hpp"

#include <limits>

#include <fmt/format.h>

#include "plumacast/base/json.hpp"

namespace plumacast::store::columns {

namespace {

template <class T>
std::vector<T> parse_list(std::string_view text) {
  auto parsed = json::parse(text, json::Repeats::last_wins);
  if (!parsed) return {};
  std::vector<T> out;
  if (!json::read_into(out, *parsed)) return {};
  return out;
}

}  // namespace

std::string text_list_json(const std::vector<std::string>& list) {
  return json::to_string(list);
}

std::string day_list_json(const std::vector<std::uint8_t>& list) {
  return json::to_string(list);
}

std::vector<std::string> parse_text_list(std::string_view text) {
  return parse_list<std::string>(text);
}

std::vector<std::uint8_t> parse_day_list(std::string_view text) {
  return parse_list<std::uint8_t>(text);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::string> utf8_text(const sqlite::Statement& row, int index) {
  auto text = row.column_text(index);
  if (!text) return text;
  if (!valid_utf8(*text)) {
    return fail(
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index));
  }
  return text;
}

Result<std::uint32_t> u32_clamped(const sqlite::Statement& row, int index) {
  auto v = row.column_int64(index);
  if (!v) return fail(std::move(v.error()));
  if (*v < 0) return std::uint32_t{0};
  if (*v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return fail(row.out_of_range(index, *v));
  }
  return static_cast<std::uint32_t>(*v);
}

}  // namespace plumacast::store::columns
