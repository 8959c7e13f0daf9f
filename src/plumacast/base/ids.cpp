/*
 * Builds random UUIDs as text and checks whether a text has that shape, keeping no state between
 * calls.
 */
#include "plumacast/base/ids.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace plumacast::base::ids {

std::string new_uuid_v4() {
  std::random_device device;
  std::array<unsigned char, 16> b{};
  // Four 32-bit draws fill the 16 bytes, each split low byte first.
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t r = device();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The fixed bits overwrite random ones: the third group starts with 4, and the fourth with 8, 9,
  // a or b, as 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool is_hyphenated_uuid(std::string_view text) {
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions count earlier hyphens, so the second is 8 + 1 + 4 = 13.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace plumacast::base::ids
