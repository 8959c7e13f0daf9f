#include "linkscout/streams/page_state.hpp"

#include "plumacast/resolve/text.hpp"

namespace linkscout::streams::page_state {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The end (one past the closing bracket) of the value opening at `start`.
std::optional<std::size_t> value_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> after(std::string_view page, std::string_view marker) {
  const std::size_t at = page.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = page.find_first_of("{[", at + marker.size());
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = value_end(page, start);
  if (!end) return std::nullopt;
  auto parsed = plumacast::base::json::parse(undefined_to_null(page.substr(start, *end - start)),
                                             plumacast::base::json::Repeats::last_wins);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

plumacast::base::Result<Value> fetch(const http::Request& request, std::string_view marker) {
  auto body = http::text(request);
  if (!body) return plumacast::base::fail(body.error());
  auto state = after(*body, marker);
  if (!state) return plumacast::base::fail(std::string(http::kUnreadable));
  return std::move(*state);
}

std::string missing_state_message(std::string_view page) {
  const std::string lower = plumacast::resolve::text::ascii_lower(page);
  return std::string(lower.find("captcha") != std::string::npos ? http::kCaptcha
                                                                : http::kUnreadable);
}

std::string undefined_to_null(std::string_view state) {
  constexpr std::string_view kWord = "undefined";
  std::string out;
  out.reserve(state.size());
  bool in_string = false;
  for (std::size_t i = 0; i < state.size(); ++i) {
    const char c = state[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < state.size()) {
        out += state[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    if (state.substr(i, kWord.size()) == kWord && (i == 0 || !is_identifier_char(state[i - 1])) &&
        (i + kWord.size() == state.size() || !is_identifier_char(state[i + kWord.size()]))) {
      out += "null";
      i += kWord.size() - 1;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace linkscout::streams::page_state
