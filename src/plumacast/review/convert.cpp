/*
 * Converts Chinese text between simplified and traditional with one lazily built pair of OpenCC
 * converters. Both public conversions share a helper that returns ASCII text at once, otherwise
 * fetches the pair and picks a direction. The pair counts as usable only after trial conversions
 * give the expected characters, and that verdict holds for the rest of the process.
 */
#include "plumacast/review/convert.hpp"

#include <opencc.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace plumacast::review {

namespace {

constexpr const char* kLoadFailed = "逐字稿繁简词库加载失败，请检查安装完整性";

class Converter {
 public:
  explicit Converter(const char* config) : handle_(opencc_open(config)) {}
  ~Converter() {
    if (ok()) opencc_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // opencc_open reports failure with the handle value -1, not with null.
  bool ok() const { return handle_ != reinterpret_cast<opencc_t>(-1); }
  // Conversions only read the loaded dictionaries.
  std::optional<std::string> convert(std::string_view text) const {
    char* out = opencc_convert_utf8(handle_, text.data(), text.size());
    if (out == nullptr) return std::nullopt;
    std::string result(out);
    opencc_convert_utf8_free(out);
    return result;
  }

 private:
  opencc_t handle_;
};

struct Pair {
  Converter t2s{"t2s.json"};
  Converter s2t{"s2t.json"};
  bool ready = false;
};

const Pair& converters() {
  // The static initialiser runs once even when several threads arrive first together. The pair is
  // never deleted, so it outlives the destruction of other statics.
  static const Pair* pair = [] {
    auto* p = new Pair();
    if (p->t2s.ok() && p->s2t.ok()) {
      auto s = p->t2s.convert("歡迎後臺乾淨錄製");
      auto back = p->s2t.convert("欢迎后台干净录制");
      // The s2t direction is judged by a round trip: its output must convert back to the starting
      // text.
      auto round = back ? p->t2s.convert(*back) : std::nullopt;
      p->ready = s == "欢迎后台干净录制" && round == "欢迎后台干净录制";
    }
    return p;
  }();
  return *pair;
}

base::Result<std::string> convert(std::string_view text, bool simplified) {
  if (is_ascii(text)) return std::string(text);
  const Pair& p = converters();
  if (!p.ready) return base::fail(kLoadFailed);
  auto out = (simplified ? p.t2s : p.s2t).convert(text);
  if (!out) return base::fail(kLoadFailed);
  return std::move(*out);
}

}  // namespace

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

base::Result<std::string> to_simplified(std::string_view text) {
  return convert(text, true);
}

base::Result<std::string> to_traditional(std::string_view text) {
  return convert(text, false);
}

}  // namespace plumacast::review
