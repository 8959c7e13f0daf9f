#pragma once
// Random identifiers for stored records.

#include <string>
#include <string_view>

namespace plumacast::base::ids {

// A random (version 4) UUID, lower case, hyphenated 8-4-4-4-12.
std::string new_uuid_v4();

// 8-4-4-4-12 hexadecimal digits (either case) with hyphens, nothing around.
bool is_hyphenated_uuid(std::string_view text);

}  // namespace plumacast::base::ids
