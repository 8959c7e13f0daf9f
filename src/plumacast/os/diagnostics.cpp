#include "plumacast/os/diagnostics.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace plumacast::os {

namespace {

// One fixed pattern, compiled once (with JIT when available) and shared by
// every thread: PCRE2 code is read-only after compilation, and each match
// gets its own match data.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    // The patterns are constants of this file; one that does not compile is
    // a programming error caught by the first test run.
    if (code_ == nullptr) std::abort();
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { pcre2_code_free(code_); }

  // The next match at or after `from`, as [begin, end).
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          std::size_t from) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return std::nullopt;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                               0, data, nullptr);
    std::optional<std::pair<std::size_t, std::size_t>> found;
    if (rc > 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      found.emplace(ovector[0], ovector[1]);
    }
    pcre2_match_data_free(data);
    return found;
  }

  bool contains(std::string_view text) const { return find(text, 0).has_value(); }

  // Every match, left to right and not overlapping, replaced literally.
  std::string replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos <= text.size()) {
      const auto match = find(text, pos);
      if (!match) break;
      auto [begin, end] = *match;
      out.append(text.substr(pos, begin - pos));
      out.append(replacement);
      if (end == begin) {
        // Not possible with these patterns; kept so a change cannot loop.
        if (begin < text.size()) out.push_back(text[begin]);
        end = begin + 1;
      }
      pos = end;
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Every scheme://, not only the web and streaming ones: ffmpeg names its
// tcp://, udp:// and srt:// connections in its failure lines, and a scheme
// left to the path rule below would read as a drive letter.
const Pattern& link_pattern() {
  static const Pattern p(R"RE((?i)[a-z][a-z0-9+.-]*://[^\s<>\"']+)RE");
  return p;
}

const Pattern& sensitive_pattern() {
  static const Pattern p(
      R"RE((?i)cookie|authorization|webhook|secret|password|sessionid|密钥|)RE"
      R"RE(access[_-]?token|auth[_-]?token|\b(?:key|token|sign|signature)\s*[:=])RE");
  return p;
}

// Drive and network paths, and every absolute POSIX path of two or more
// components (a recording folder such as /data/rec names the machine as
// much as a home folder does). A drive letter never follows a letter, a
// digit or a scheme character, and the POSIX part must not start inside a
// longer word or path component; links are hidden before this runs. A path
// ends at white space or a full-width colon, so the cause written after it
// ("<file>：文件过小或为空", "<file>: Permission denied") stays readable.
const Pattern& path_pattern() {
  static const Pattern p(R"RE((?i)(?<![a-z0-9+.\-])[a-z]:[\\/][^\s：]*|\\\\[^\s：]*|)RE"
                         R"RE((?-i:(?<![A-Za-z0-9._~-])/[^/\s：]+/[^\s：]*))RE");
  return p;
}

const Pattern& file_name_pattern() {
  static const Pattern p(
      R"RE([^\s<>"'：:]*(?:_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d[^\s<>"'：:]*|)RE"
      R"RE(\.(?i:mp4|flv|ts|mkv|mp3|m4a|csv|xlsx|srt|txt|json|part|tmp)(?![\p{L}\p{N}_])))RE");
  return p;
}

}  // namespace

std::string redact_file_names(std::string_view text) {
  return file_name_pattern().replace_all(text, "[文件名已隐藏]");
}

std::string redact_text(std::string_view text) {
  std::string linked = link_pattern().replace_all(text, "[链接已隐藏]");
  if (sensitive_pattern().contains(linked)) return "[敏感信息已隐藏]";
  return path_pattern().replace_all(linked, "[本机路径已隐藏]");
}

}  // namespace plumacast::os
