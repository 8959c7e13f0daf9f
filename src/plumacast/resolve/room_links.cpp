#include "plumacast/resolve/room_links.hpp"

#include <algorithm>
#include <array>

#include "plumacast/resolve/text.hpp"

namespace plumacast::platform {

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

template <class Keep>
void for_each_match(const regex::Regex& re, std::string_view text, Keep keep) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto m = re.find(text, start);
    if (!m) return;
    keep(*m);
    const auto& whole = m->groups.at(0);
    start = whole.end > whole.begin ? whole.end : whole.begin + 1;
  }
}

}  // namespace

std::string trim_link_punctuation(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kTrailing = {"!",  ",",  ".",  ":",  ";", "！",
                                                                 "）", "，", "：", "；", "】"};
  std::string_view s = text::trim(text);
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
  std::vector<std::string> found;
  for_each_match(explicit_link_pattern(), text, [&](const regex::Match& m) {
    std::string link = trim_link_punctuation(m.group(text, 0));
    if (!link.empty()) found.push_back(std::move(link));
  });
  if (found.empty()) {
    for_each_match(bare_link_pattern(), text, [&](const regex::Match& m) {
      if (auto link = bare_link_candidate(text, m)) found.push_back(std::move(*link));
    });
  }
  std::vector<std::string> unique;
  for (auto& link : found) {
    if (std::find(unique.begin(), unique.end(), link) == unique.end()) {
      unique.push_back(std::move(link));
    }
  }
  return unique;
}

}  // namespace plumacast::platform
