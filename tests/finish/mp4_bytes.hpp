#pragma once
// Byte tables of MP4 boxes for the structure tests: each helper returns the
// exact bytes of one box, so a case reads like the file it describes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace plumacast::test_mp4 {

// The boxes the timeline reader looks at, with fields written as given.
inline std::string full_box(std::string_view type, std::uint8_t version, std::string_view body,
                            std::uint32_t flags = 0) {
  return box(type, std::string{char(version), char(flags >> 16), char(flags >> 8), char(flags)} +
                       std::string(body));
}
inline std::string mdhd(std::uint32_t timescale) {
  return full_box("mdhd", 0, zeros(8) + be32(timescale) + be32(0) + zeros(4));
}
inline std::string mdhd_v1(std::uint32_t timescale) {
  return full_box("mdhd", 1, zeros(16) + be32(timescale) + be64(0) + zeros(4));
}
inline std::string hdlr(std::string_view kind) {
  return full_box("hdlr", 0, zeros(4) + std::string(kind) + zeros(12) + std::string(1, '\0'));
}
using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
inline std::string table(std::string_view type, std::uint8_t version, const Runs& runs) {
  std::string body = be32(std::uint32_t(runs.size()));
  for (auto [n, v] : runs) body += be32(n) + be32(v);
  return full_box(type, version, body);
}
struct Edit {
  std::uint32_t duration;
  std::int32_t media_time;
  std::uint32_t rate = 0x00010000;
};
inline std::string elst(const std::vector<Edit>& edits, std::uint8_t version = 0) {
  std::string body = be32(std::uint32_t(edits.size()));
  for (const auto& e : edits) {
    if (version == 1)
      body += be64(e.duration) + be64(std::uint64_t(std::int64_t(e.media_time))) + be32(e.rate);
    else
      body += be32(e.duration) + be32(std::uint32_t(e.media_time)) + be32(e.rate);
  }
  return full_box("elst", version, body);
}
inline std::string tkhd(std::uint32_t track_id) {
  return full_box("tkhd", 0, zeros(8) + be32(track_id) + zeros(68), 3);
}

// One track: the stbl children come as given (stts, ctts …).
struct Track {
  std::string kind = "vide";
  std::string mdhd_box = mdhd(12800);
  std::string stbl_children = table("stts", 0, {{1000, 512}});
  std::string edts_children;  // without it, no edts at all
  std::uint32_t track_id = 1;

  std::string bytes() const {
    std::string edts = edts_children.empty() ? std::string() : box("edts", edts_children);
    return box("trak",
               tkhd(track_id) + edts +
                   box("mdia", mdhd_box + hdlr(kind) + box("minf", box("stbl", stbl_children))));
  }
};
inline std::string movie(const std::vector<Track>& tracks, std::string extra_moov = {}) {
  std::string traks;
  for (const auto& t : tracks) traks += t.bytes();
  return ftyp() + box("moov", mvhd(1000, 40000) + traks + extra_moov) + mdat();
}

}  // namespace plumacast::test_mp4
