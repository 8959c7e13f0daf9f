#pragma once
// Byte tables of MP4 boxes for the structure tests: each helper returns the
// exact bytes of one box, so a case reads like the file it describes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace plumacast::test_mp4 {

inline std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string be64(std::uint64_t v) {
  return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v));
}
inline std::string be16(std::uint16_t v) {
  return {char(v >> 8), char(v)};
}
inline std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}

// A box with a 32-bit size field.
inline std::string box(std::string_view type, std::string_view payload = {}) {
  return be32(std::uint32_t(payload.size() + 8)) + std::string(type) + std::string(payload);
}
// A box with size field 1 and a 64-bit size.
inline std::string box64(std::string_view type, std::string_view payload = {}) {
  return be32(1) + std::string(type) + be64(payload.size() + 16) + std::string(payload);
}
// A header with a size field written as given, for broken sizes.
inline std::string raw_header(std::uint32_t size, std::string_view type) {
  return be32(size) + std::string(type);
}

inline std::string ftyp() {
  return box("ftyp", "isom" + be32(512) + "isomiso2mp41");
}
inline std::string mdat(std::string_view data = "media data") {
  return box("mdat", data);
}

inline std::string mvhd(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", zeros(4) + zeros(8) + be32(timescale) + be32(duration) + zeros(80));
}
inline std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", std::string("\x01\0\0\0", 4) + zeros(16) + be32(timescale) + be64(duration) +
                         zeros(80));
}

// A sample entry of `format`, `body` bytes long after its 8-byte header.
inline std::string sample_entry(std::string_view format, std::string_view body) {
  return box(format, body);
}
// A visual sample entry: 78 bytes of fixed fields after the header, then the
// child boxes (avcC).
inline std::string visual_entry(std::string_view format, std::string_view children = {}) {
  return sample_entry(format, zeros(78) + std::string(children));
}
inline std::string avcc(std::uint8_t profile) {
  return box("avcC", std::string{'\x01', char(profile), '\0', '\x1f'} + std::string("\xff\xe0", 2));
}
inline std::string stsd(std::string_view entry) {
  return box("stsd", zeros(4) + be32(1) + std::string(entry));
}
inline std::string trak_with(std::string_view stbl_children) {
  return box("trak", box("mdia", box("minf", box("stbl", stbl_children))));
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace plumacast::test_mp4
