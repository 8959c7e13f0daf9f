/*
 * Turns a page's Set-Cookie headers into one Cookie header text, dropping names that are not plain
 * cookie tokens.
 */
#include "linkscout/streams/set_cookies.hpp"

#include "plumacast/base/text.hpp"

namespace linkscout::streams::http {

namespace {

bool cookie_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where
    // unsigned, they fail the second.
    if (c <= ' ' || c >= 0x7f || c == ';' || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

std::string cookies_set_by(const Page& page) {
  std::string out;
  for (const auto& [header, line] : page.headers) {
    if (header != "set-cookie") continue;
    // Without a ';' the whole line is the pair.
    const std::string_view first = std::string_view(line).substr(0, line.find(';'));
    const std::size_t eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = plumacast::base::text::trim(first.substr(0, eq));
    if (!cookie_name(name)) continue;
    if (auto value = set_cookie(page, name)) out = with_cookie(out, name, *value);
  }
  return out;
}

}  // namespace linkscout::streams::http
