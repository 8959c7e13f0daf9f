#pragma once
// Random identifiers for stored records.

#include <string>

namespace plumacast::ids {

// A random (version 4) UUID, lower case, hyphenated 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace plumacast::ids
