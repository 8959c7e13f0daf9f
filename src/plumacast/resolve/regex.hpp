#pragma once
// PCRE2 behind a small value type. Patterns are compiled with UTF and UCP, so
// `\s`, `\w` and `\b` are Unicode-aware (U+3000 and the other blanks of
// Chinese share texts count as space), and with invalid UTF-8 allowed in the
// subject, where it simply never matches. Matching runs the JIT code when
// there is some and is bounded by match, depth and heap limits, because the
// subjects are pages and texts from outside.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::resolve::regex {

struct Options {
  bool caseless = false;
};

// Byte offsets of one match: group 0 is the whole match; an unset group has
// `set == false`.
struct Match {
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool set = false;
  };
  std::vector<Group> groups;

  std::string_view group(std::string_view subject, std::size_t i) const;
};

class Regex {
 public:
  static base::Result<Regex> compile(std::string_view pattern, Options options = {});

  // For the program's own constant patterns: a pattern that does not compile
  // is a programming error and ends the process with its message.
  static Regex must(std::string_view pattern, Options options = {});

  // The leftmost match at or after `start`, or nothing (also when a limit was
  // hit: outside input never makes a match take unbounded time).
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;

  bool search(std::string_view subject) const { return find(subject).has_value(); }

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace plumacast::resolve::regex
