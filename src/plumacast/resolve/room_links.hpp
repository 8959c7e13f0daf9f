#pragma once
// The links inside a pasted text: full addresses with a scheme first, bare
// host names ("live.douyin.com/123") only when the text has none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/resolve/regex.hpp"

namespace plumacast::resolve {

// The links of `text` in order of appearance, each once. A link ends at
// white space, quotes and brackets, and before the first CJK character,
// curly or full-width punctuation mark or zero-width mark. Linear in the
// length of the text.
// Addresses of a kind no room is made of (a file or transfer scheme, a local
// path) are left out, and no bare host is read from inside them.
std::vector<std::string> find_room_links(std::string_view text);

// One refusal per blank-separated address of `text` of a kind no room is
// made of, naming it: "不支持 file:// 地址", "不支持本地文件路径".
std::vector<std::string> refused_addresses(std::string_view text);

// Trims white space, then strips trailing sentence punctuation ("!", ",",
// ".", ":", ";" and their full-width forms, "）", "】") that share texts put
// right after a link. May leave nothing.
std::string trim_link_punctuation(std::string_view text);

// One bare-link match of `text`: nothing when it directly follows "@" (the
// domain of an e-mail address) or nothing is left after trimming.
std::optional<std::string> bare_link_candidate(std::string_view text, const regex::Match& match);

}  // namespace plumacast::resolve
