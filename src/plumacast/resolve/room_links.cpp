#include "plumacast/resolve/room_links.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

namespace {

// What may follow the scheme or the host: no white space (Unicode, so the
// ideographic space of share texts ends a link), no quotes or brackets, none
// of the Chinese comma, full stop, semicolon or enumeration comma.
constexpr std::string_view kLinkTail = R"([^\s<>"'，。；、\[\]\(\)])";

const regex::Regex& explicit_link_pattern() {
  static const regex::Regex re = regex::Regex::must(
      "(?:https?|rtmps?|rtsp)://" + std::string(kLinkTail) + "+", {.caseless = true});
  return re;
}

const regex::Regex& bare_link_pattern() {
  static const regex::Regex re = regex::Regex::must(
      R"((?:www\.)?[a-z0-9][a-z0-9.-]*\.[a-z]{2,}(?:/)" + std::string(kLinkTail) + "*)?",
      {.caseless = true});
  return re;
}

// Where a pasted link ends besides the pattern's own excluded characters:
// share texts glue links to Chinese words, curly or full-width punctuation
// and invisible zero-width marks, none of which belong to an address.
bool ends_link(char32_t c) {
  if (base::text::is_unicode_space(c)) return true;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '\'':
    case '[':
    case ']':
    case '(':
    case ')':
    case U'\u200b':  // zero-width space, non-joiner, joiner
    case U'\u200c':
    case U'\u200d':
    case U'\u2060':  // word joiner
    case U'\ufeff':  // zero-width no-break space
      return true;
    default:
      break;
  }
  return (c >= 0x2018 && c <= 0x201f) ||  // curly quotes
         (c >= 0x2e80 && c <= 0x9fff) ||  // CJK radicals, symbols, punctuation, kana, ideographs
         (c >= 0xac00 && c <= 0xd7af) ||  // Hangul syllables
         (c >= 0xf900 && c <= 0xfaff) ||  // CJK compatibility ideographs
         (c >= 0xfe30 && c <= 0xfe4f) ||  // CJK compatibility forms
         (c >= 0xff00 && c <= 0xffef) ||  // full-width forms
         (c >= 0x20000 && c <= 0x3ffff);  // further ideographs
}

// The text cut at every character that ends a link, empty pieces dropped.
// Matching each piece alone keeps the search linear in the text: a pattern
// that fails is never retried across the rest of a long paste.
std::vector<std::string_view> link_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t begin = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t at = text.size() - rest.size();
    const auto c = text::next_code_point(rest);
    if (c && ends_link(*c)) {
      if (at > begin) tokens.push_back(text.substr(begin, at - begin));
      begin = text.size() - rest.size();
    }
  }
  if (text.size() > begin) tokens.push_back(text.substr(begin));
  return tokens;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where a bare link can start at or after `from`: the start of a run of host
// characters that holds a "." followed by two letters after a letter or
// digit. A run without one can hold no match, so the pattern never scans it
// from each of its positions.
std::size_t next_bare_run(std::string_view token, std::size_t from) {
  std::size_t i = from;
  while (i < token.size()) {
    if (!host_char(token[i])) {
      ++i;
      continue;
    }
    const std::size_t run = i;
    bool seen_alnum = false, usable = false;
    for (; i < token.size() && host_char(token[i]); ++i) {
      if (token[i] != '.' && token[i] != '-') seen_alnum = true;
      if (seen_alnum && token[i] == '.' && i + 2 < token.size() && ascii_letter(token[i + 1]) &&
          ascii_letter(token[i + 2]))
        usable = true;
    }
    if (usable) return run;
  }
  return token.size();
}

bool scheme_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

// The scheme written before the first "://" of a token, lower-cased; empty
// when the token has none.
std::string token_scheme(std::string_view token) {
  const auto sep = token.find("://");
  if (sep == std::string_view::npos) return {};
  std::size_t begin = sep;
  while (begin > 0 && scheme_char(token[begin - 1])) --begin;
  while (begin < sep && !ascii_letter(token[begin])) ++begin;
  std::string scheme(token.substr(begin, sep - begin));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

bool room_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "rtmp" || scheme == "rtmps" ||
         scheme == "rtsp";
}

// A path on this machine: "/…", "~/…", "./…", "../…", "C:\…", "\\server\…".
bool local_path(std::string_view token) {
  if (token.find("://") != std::string_view::npos) return false;
  if (token.starts_with("~/") || token.starts_with("./") || token.starts_with("../") ||
      token.starts_with("\\\\"))
    return true;
  if (token.size() >= 2 && token[0] == '/' && token[1] != '/') return true;
  return token.size() >= 3 && ascii_letter(token[0]) && token[1] == ':' &&
         (token[2] == '\\' || token[2] == '/');
}

// Why a token can name no room although it looks like an address: a file or
// transfer scheme, or a local path. Its file name must not pass for a host.
std::optional<std::string> token_refusal(std::string_view token) {
  const std::string scheme = token_scheme(token);
  if (!scheme.empty()) {
    if (room_scheme(scheme)) return std::nullopt;
    return "不支持 " + scheme + ":// 地址";
  }
  if (local_path(token)) return std::string("不支持本地文件路径");
  return std::nullopt;
}

}  // namespace

std::string trim_link_punctuation(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kTrailing = {"!",  ",",  ".",  ":",  ";", "！",
                                                                 "）", "，", "：", "；", "】"};
  std::string_view s = base::text::trim(text);
  bool stripped = true;
  while (stripped && !s.empty()) {
    stripped = false;
    for (auto p : kTrailing) {
      if (s.ends_with(p)) {
        s.remove_suffix(p.size());
        stripped = true;
        break;
      }
    }
  }
  return std::string(s);
}

std::optional<std::string> bare_link_candidate(std::string_view text, const regex::Match& match) {
  const auto& whole = match.groups.at(0);
  if (whole.begin > 0 && text[whole.begin - 1] == '@') return std::nullopt;
  std::string link = trim_link_punctuation(match.group(text, 0));
  if (link.empty()) return std::nullopt;
  return link;
}

std::vector<std::string> find_room_links(std::string_view text) {
  const auto tokens = link_tokens(text);
  std::vector<std::string> found;
  for (auto token : tokens) {
    std::size_t start = 0;
    while (start < token.size()) {
      auto m = explicit_link_pattern().find(token, start);
      if (!m) break;
      std::string link = trim_link_punctuation(m->group(token, 0));
      if (!link.empty()) found.push_back(std::move(link));
      start = std::max(m->groups.at(0).end, m->groups.at(0).begin + 1);
    }
  }
  if (found.empty()) {
    for (auto token : tokens) {
      if (token_refusal(token)) continue;
      std::size_t start = next_bare_run(token, 0);
      while (start < token.size()) {
        auto m = bare_link_pattern().find(token, start);
        if (!m) break;
        if (auto link = bare_link_candidate(token, *m)) found.push_back(std::move(*link));
        start = next_bare_run(token, std::max(m->groups.at(0).end, m->groups.at(0).begin + 1));
      }
    }
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& link : found) {
    if (seen.insert(link).second) unique.push_back(std::move(link));
  }
  return unique;
}

std::vector<std::string> refused_addresses(std::string_view text) {
  // Cut at blanks only: a local path may hold Chinese folder names.
  std::vector<std::string> refused;
  auto take = [&refused](std::string_view piece) {
    if (piece.empty()) return;
    if (auto why = token_refusal(piece)) refused.push_back(std::move(*why));
  };
  std::size_t begin = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t at = text.size() - rest.size();
    const auto c = text::next_code_point(rest);
    if (c && base::text::is_unicode_space(*c)) {
      take(text.substr(begin, at - begin));
      begin = text.size() - rest.size();
    }
  }
  take(text.substr(begin));
  return refused;
}

}  // namespace plumacast::resolve
