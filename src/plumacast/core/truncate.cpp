/*
 * Cleans a text in two passes: the first drops control characters, the second copies code points
 * from the trimmed rest up to the limit.
 */
#include "plumacast/core/truncate.hpp"

#include <algorithm>

#include "plumacast/os/text.hpp"

namespace plumacast::core {
namespace {

// The bytes of the code point that starts at `i` (one for a stray byte).
std::size_t char_length(std::string_view text, std::size_t i) {
  // The lead byte alone gives the length; following bytes are not checked. The final min keeps a
  // sequence cut off at the end inside the text.
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 1;
  return std::min(len, text.size() - i);
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = char_length(text, i);
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (len == 1 && (c < 0x20 || c == 0x7f)) continue;
    // U+0080..U+009F are C2 80..C2 9F.
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) < 0xa0) continue;
    kept += ch;
  }
  // Trimming follows the removal so that spaces hidden behind a control character go too. The
  // later cut is not trimmed: "a b" with a limit of 2 gives "a ".
  const std::string_view trimmed = os::trim_white_space(kept);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size() && chars < max_chars; ++chars) {
    const std::size_t len = char_length(trimmed, i);
    out += trimmed.substr(i, len);
    i += len;
  }
  return out;
}

}  // namespace plumacast::core
