#pragma once
// Cleaning of short texts that come from outside (a backup's room names and
// tags, a bot's reply): no control characters, no surrounding white space,
// at most N characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace plumacast::core {

// Removes code points below 32 and 127..159, trims white space at both ends
// and keeps the first `max_chars` code points. Bytes that are not UTF-8
// count one character each.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace plumacast::core
