#include "plumacast/store/columns.hpp"

#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "plumacast/base/json.hpp"
#include "plumacast/base/text.hpp"

namespace plumacast::store::columns {

namespace {

template <class T>
std::vector<T> parse_list(std::string_view text) {
  auto parsed = base::json::parse(text, base::json::Repeats::last_wins);
  if (!parsed) return {};
  std::vector<T> out;
  if (!base::json::read_into(out, *parsed)) return {};
  return out;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The same few texts fill these columns row after row ("[]", the usual
// tags, the seven days), and the polled lists read every row each time: so
// each text is parsed once and its list copied after that. Per thread;
// dropped whole past a bound, and long texts are not kept.
template <class T>
std::vector<T> parse_list_once(std::string_view text) {
  constexpr std::size_t kMaxTexts = 1024, kMaxLength = 1024;
  thread_local std::unordered_map<std::string, std::vector<T>, TextHash, std::equal_to<>> seen;
  if (auto it = seen.find(text); it != seen.end()) return it->second;
  auto list = parse_list<T>(text);
  if (text.size() <= kMaxLength) {
    if (seen.size() >= kMaxTexts) seen.clear();
    seen.emplace(std::string(text), list);
  }
  return list;
}

}  // namespace

std::string text_list_json(const std::vector<std::string>& list) {
  return base::json::to_string(list);
}

std::string day_list_json(const std::vector<std::uint8_t>& list) {
  return base::json::to_string(list);
}

std::vector<std::string> parse_text_list(std::string_view text) {
  return parse_list_once<std::string>(text);
}

std::vector<std::uint8_t> parse_day_list(std::string_view text) {
  return parse_list_once<std::uint8_t>(text);
}

base::Result<std::string> utf8_text(const sqlite::Statement& row, int index) {
  auto text = utf8_view(row, index);
  if (!text) return base::fail(std::move(text.error()));
  return std::string(*text);
}

base::Result<std::string_view> utf8_view(const sqlite::Statement& row, int index) {
  auto text = row.column_text_view(index);
  if (!text) return text;
  if (!plumacast::base::text::is_valid_utf8(*text)) {
    return base::fail(
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index));
  }
  return text;
}

base::Result<std::uint32_t> u32_clamped(const sqlite::Statement& row, int index) {
  auto v = row.column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  if (*v < 0) return std::uint32_t{0};
  if (*v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return base::fail(row.out_of_range(index, *v));
  }
  return static_cast<std::uint32_t>(*v);
}

}  // namespace plumacast::store::columns
