#include "plumacast/store/columns.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "plumacast/base/json.hpp"
#include "plumacast/base/text.hpp"

namespace plumacast::store::columns {

namespace {

std::atomic<std::uint64_t> g_parsed{0};

template <class T>
std::vector<T> parse_list(std::string_view text) {
  g_parsed.fetch_add(1, std::memory_order_relaxed);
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
// each text is parsed once and its list copied after that. One cache for
// the whole program, not one per thread: the threads that read rows come
// and go, and a copy each would multiply by every thread and malloc arena
// there ever were. Dropped whole past a bound; long texts are not kept.
template <class T>
class ParsedLists {
 public:
  std::vector<T> get(std::string_view text) {
    constexpr std::size_t kMaxTexts = 1024, kMaxLength = 1024;
    {
      std::lock_guard lock(mutex_);
      if (auto it = seen_.find(text); it != seen_.end()) return it->second;
    }
    auto list = parse_list<T>(text);
    if (text.size() <= kMaxLength) {
      std::lock_guard lock(mutex_);
      if (seen_.size() >= kMaxTexts) seen_.clear();
      seen_.emplace(std::string(text), list);
    }
    return list;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<T>, TextHash, std::equal_to<>> seen_;
};

template <class T>
std::vector<T> parse_list_once(std::string_view text) {
  // Never destroyed: rows may still be read while statics are torn down.
  static auto* lists = new ParsedLists<T>();
  return lists->get(text);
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

std::uint64_t list_texts_parsed() {
  return g_parsed.load(std::memory_order_relaxed);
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
