/*
 * Turns PCRE2's C interface into string views, byte offsets and optionals. A compiled pattern is
 * shared by the copies of its Regex, while each find makes its own match data and limits, then
 * copies the offsets into a Match. That Match therefore outlives PCRE2's buffers but still needs
 * the same subject to read text from.
 */
#include "plumacast/resolve/regex.hpp"

// Has to precede pcre2.h, which maps its unsuffixed names to the library of this width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace plumacast::resolve::regex {

namespace {
// Enough for every pattern of ours on pages of a few MiB; a pathological
// subject gives up instead of spinning.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
// PCRE2 takes this limit in KiB, so 64 * 1024 means 64 MiB.
constexpr PCRE2_SIZE kHeapLimitKiB = 64 * 1024;
}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

// An index out of range and an unset group both give an empty view, just like a group that matched
// nothing; check `set` to tell them apart.
std::string_view Match::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i].set) return {};
  return subject.substr(groups[i].begin, groups[i].end - groups[i].begin);
}

base::Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return base::fail("正则表达式无效（位置 " + std::to_string(offset) + "）：" +
                      reinterpret_cast<const char*>(buffer));
  }
  // JIT is an optimisation only: without it the interpreter runs the same
  // pattern under the same limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  return Regex(std::move(holder));
}

Regex Regex::must(std::string_view pattern, Options options) {
  auto r = compile(pattern, options);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::abort();
  }
  return *r;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  using DataPtr = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
  using ContextPtr = std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)>;
  DataPtr data(pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  ContextPtr context(pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  if (!data || !context) return std::nullopt;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, 0, data.get(), context.get());
  // The match data is sized from the pattern, so 0 (too few pairs) is not expected. Negative codes
  // cover both "no match" and a limit that was hit.
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match m;
  m.groups.resize(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    // For `(a)|(b)` on "b", groups 0 and 2 become {0, 1, true} and group 1 keeps its default,
    // unset.
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = {ovector[2 * i], ovector[2 * i + 1], true};
  }
  return m;
}

}  // namespace plumacast::resolve::regex
