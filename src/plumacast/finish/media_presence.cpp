#include "plumacast/finish/media_presence.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/mp4_file.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kFlvAudio = 8;
constexpr std::uint8_t kFlvVideo = 9;

std::uint32_t be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The tags after the header: the file holds media as soon as one audio or
// video tag has a payload, also when the file ends inside it.
bool flv_without_media(std::ifstream& in, std::uint64_t size) {
  std::array<unsigned char, 9> header{};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
  std::uint64_t pos = be(&header[5], 4);
  if (pos < header.size()) return false;
  // Each tag is preceded by the size of the one before it.
  pos += 4;
  while (pos < size) {
    std::array<unsigned char, 11> tag{};
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(tag.data()), tag.size())) {
      // A tag header cut short: only its type can still be read.
      const std::uint8_t cut = tag[0] & 0x1f;
      return cut != kFlvAudio && cut != kFlvVideo;
    }
    const std::uint8_t type = tag[0] & 0x1f;
    const std::uint32_t length = be(&tag[1], 3);
    if ((type == kFlvAudio || type == kFlvVideo) && length > 0) return false;
    pos += tag.size() + length + 4;
  }
  return true;
}

bool mp4_without_media(const fs::path& path) {
  auto file = Mp4File::open(path);
  if (!file) return false;
  Mp4BoxSummary summary;
  if (!walk_mp4_boxes(*file, 0, file->length(), 0, summary)) return false;
  return !summary.has_media_data;
}

}  // namespace

bool holds_no_media(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec || status.type() != fs::file_type::regular) return false;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return false;
  if (size == 0) return true;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> magic{};
  if (!in.read(magic.data(), magic.size())) return false;
  if (std::memcmp(magic.data(), "FLV", 3) == 0) return flv_without_media(in, size);
  if (std::memcmp(magic.data() + 4, "ftyp", 4) == 0) return mp4_without_media(path);
  return false;
}

}  // namespace plumacast::finish
