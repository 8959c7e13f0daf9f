#pragma once
// Reading the loosely shaped JSON the sites answer with: a member that may
// be missing, the first of several spellings of a key, and an integer that
// must fit in 64 bits.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plumacast::resolve::json_fields {

// The member `key` of an object; nothing for a missing key or a value that
// is not an object.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The first of the keys that is present, whatever its value.
inline const nlohmann::json* first_member(const nlohmann::json& value,
                                          std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const nlohmann::json* m = member(value, key)) return m;
  }
  return nullptr;
}

// A JSON integer that fits in int64; nothing for any other value (texts,
// floats, booleans, unsigned values above INT64_MAX).
inline std::optional<std::int64_t> integer_value(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace plumacast::resolve::json_fields
