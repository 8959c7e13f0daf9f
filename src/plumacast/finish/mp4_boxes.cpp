/*
 * Reads an MP4 file's box structure, without decoding media, to tell whether it is complete and
 * how long it claims to be. walk_mp4_boxes steps through one range of sibling boxes, calls itself
 * for containers and fills one shared summary; read_stsd calls back into it for the boxes inside
 * an AVC sample entry. Findings made before an error stay in the summary: check_mp4_boxes fails on
 * such an error, while written_in_fragments and declared_duration use what was found.
 */
#include "plumacast/finish/mp4_boxes.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace plumacast::finish {
namespace {

// The deepest path needed fits exactly: moov is met at depth 0, trak at 1, mdia at 2, minf at 3,
// stbl at 4, stsd at 5, and the boxes inside an AVC sample entry at 6.
constexpr int kMaxDepth = 6;
// stsd's own fields plus the visual sample entry's fixed header.
constexpr std::uint64_t kAvcChildrenOffset = 8 + 86;

bool is_type(const unsigned char* p, std::string_view type) {
  return std::memcmp(p, type.data(), 4) == 0;
}

bool one_of(const unsigned char* p, std::initializer_list<std::string_view> types) {
  for (auto t : types)
    if (is_type(p, t)) return true;
  return false;
}

// Version 0 has 32-bit times, which puts the timescale at byte 12 and the duration at 16; version
// 1 has 64-bit times, which moves them to 20 and 24. A timescale of 1000 and a duration of 90500
// give 90.5 seconds. A zero timescale leaves the summary's duration as it was.
base::Status read_mvhd(Mp4File& file, std::uint64_t payload, std::uint64_t length,
                       Mp4BoxSummary& summary) {
  if (length < 20) return base::fail("MP4 时长索引不完整");
  std::array<unsigned char, 32> b{};
  if (auto st = file.read_at(payload, std::span(b.data(), 20)); !st) return st;
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  if (b[0] == 0) {
    timescale = read_be32(&b[12]);
    duration = read_be32(&b[16]);
  } else if (b[0] == 1) {
    if (length < 32) return base::fail("MP4 长时长索引不完整");
    if (auto st = file.read_at(payload + 20, std::span(b.data() + 20, 12)); !st) return st;
    timescale = read_be32(&b[20]);
    duration = read_be64(&b[24]);
  } else {
    return base::fail("MP4 时长索引版本不支持");
  }
  // All ones means "not determined", whichever width the field has.
  if (timescale != 0 && duration != 0xFFFFFFFFull && duration != ~std::uint64_t{0})
    summary.duration_secs = static_cast<double>(duration) / static_cast<double>(timescale);
  return {};
}

// Looks at the first sample entry only; a table with no entries is accepted and sets no codec.
base::Status read_stsd(Mp4File& file, std::uint64_t payload, std::uint64_t length, int depth,
                       Mp4BoxSummary& summary) {
  if (length < 8) return base::fail("MP4 编码索引不完整");
  std::array<unsigned char, 16> b{};
  if (auto st = file.read_at(payload, std::span(b.data(), 8)); !st) return st;
  if (read_be32(&b[4]) == 0) return {};
  if (length < 16) return base::fail("MP4 编码描述不完整");
  if (auto st = file.read_at(payload + 8, std::span(b.data() + 8, 8)); !st) return st;
  std::uint64_t entry_size = read_be32(&b[8]);
  const unsigned char* format = &b[12];
  // length is at least 16 here, so length - 8 cannot wrap. The entry must fit in what follows the
  // 8 bytes of table fields.
  if (entry_size < 8 || entry_size > length - 8) return base::fail("MP4 编码描述长度错误");
  std::string code(reinterpret_cast<const char*>(format), 4);
  if (one_of(format, {"avc1", "avc3", "hev1", "hvc1", "av01", "vp09", "mp4v"}))
    summary.video_codec = code;
  if (one_of(format, {"mp4a", "Opus", "ac-3", "ec-3", "fLaC", "alac"})) summary.audio_codec = code;
  if (one_of(format, {"avc1", "avc3"}) && entry_size >= 87)
    return walk_mp4_boxes(file, payload + kAvcChildrenOffset, payload + 8 + entry_size, depth + 1,
                          summary);
  return {};
}

// Whether the mfra box [pos, pos + size) ends with an mfro that gives its size.
base::Result<bool> mfra_closed(Mp4File& file, std::uint64_t pos, std::uint64_t size,
                               std::uint64_t header) {
  // A box too short to hold an mfro counts as not closed, without an error. For a 100-byte mfra at
  // 5000 the read below starts at 5084, and its last four bytes must hold 100.
  if (size - header < 16) return false;
  std::array<unsigned char, 16> b{};
  if (auto st = file.read_at(pos + size - 16, b); !st) return base::fail(st.error());
  return read_be32(&b[0]) == 16 && is_type(&b[4], "mfro") && read_be32(&b[12]) == size;
}

}  // namespace

base::Status walk_mp4_boxes(Mp4File& file, std::uint64_t start, std::uint64_t end, int depth,
                            Mp4BoxSummary& summary) {
  if (depth > kMaxDepth) return base::fail("MP4 容器层级异常");
  std::uint64_t pos = start;
  while (pos < end) {
    std::uint64_t remaining = end - pos;
    if (remaining < 8) return base::fail("MP4 尾部不完整");
    std::array<unsigned char, 16> h{};
    if (auto st = file.read_at(pos, std::span(h.data(), 8)); !st) return st;
    std::uint64_t size = read_be32(&h[0]);
    std::uint64_t header = 8;
    if (size == 1) {
      if (remaining < 16) return base::fail("MP4 扩展索引不完整");
      if (auto st = file.read_at(pos + 8, std::span(h.data() + 8, 8)); !st) return st;
      size = read_be64(&h[8]);
      header = 16;
    } else if (size == 0) {
      // Size 0 means the box runs to the end of the enclosing range.
      size = remaining;
    }
    // Keeps pos moving forward and inside the range: a size below the header length could leave
    // pos in place or within the header, and one above remaining would pass the parent's end.
    if (size > remaining || size < header) return base::fail("MP4 数据块被截断或长度错误");
    const unsigned char* type = &h[4];
    std::uint64_t payload = pos + header;
    std::uint64_t length = size - header;
    base::Status st;
    if (is_type(type, "moov")) {
      summary.has_movie_index = true;
      st = walk_mp4_boxes(file, payload, pos + size, depth + 1, summary);
    } else if (one_of(type, {"trak", "mdia", "minf", "stbl"})) {
      st = walk_mp4_boxes(file, payload, pos + size, depth + 1, summary);
    } else if (one_of(type, {"moof", "mvex"})) {
      summary.fragmented = true;
    } else if (is_type(type, "mdat")) {
      if (depth == 0 && length > 0) summary.has_media_data = true;
    } else if (is_type(type, "mvhd")) {
      st = read_mvhd(file, payload, length, summary);
    } else if (is_type(type, "stsd")) {
      st = read_stsd(file, payload, length, depth, summary);
    } else if (is_type(type, "avcC")) {
      if (length < 4) return base::fail("MP4 H264 编码配置不完整");
      std::array<unsigned char, 4> c{};
      st = file.read_at(payload, c);
      if (st) {
        summary.has_avc_config = true;
        // The second byte of the configuration record is the profile.
        summary.avc_profile = c[1];
      }
    }
    if (!st) return st;
    if (depth == 0) {
      // Only the box that ends the file decides; any later top-level box
      // clears what an earlier mfra said.
      summary.fragments_closed = false;
      if (is_type(type, "mfra")) {
        auto closed = mfra_closed(file, pos, size, header);
        if (!closed) return base::fail(closed.error());
        summary.fragments_closed = *closed;
      }
    }
    pos += size;
  }
  return {};
}

// The walk's status is ignored, so a file cut short after a moof still answers true. A file that
// cannot be opened answers false.
bool written_in_fragments(const std::filesystem::path& path) {
  auto file = Mp4File::open(path);
  if (!file) return false;
  Mp4BoxSummary summary;
  (void)walk_mp4_boxes(*file, 0, file->length(), 0, summary);
  return summary.fragmented;
}

std::optional<double> declared_duration(const std::filesystem::path& path) {
  auto file = Mp4File::open(path);
  if (!file) return std::nullopt;
  Mp4BoxSummary summary;
  (void)walk_mp4_boxes(*file, 0, file->length(), 0, summary);
  // A fragmented file's mvhd need not cover its fragments, so its duration is not reported.
  if (summary.fragmented || !(summary.duration_secs > 0)) return std::nullopt;
  return summary.duration_secs;
}

base::Result<Mp4BoxSummary> check_mp4_boxes(const std::filesystem::path& path) {
  auto file = Mp4File::open(path);
  if (!file) return base::fail(file.error());
  Mp4BoxSummary summary;
  if (auto st = walk_mp4_boxes(*file, 0, file->length(), 0, summary); !st)
    return base::fail(st.error());
  if (!summary.has_movie_index)
    return base::fail("MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留");
  if (!summary.has_media_data) return base::fail("MP4 没有有效媒体数据");
  // Fragmented files pass before the duration test, so a missing or zero duration does not fail
  // them.
  if (summary.fragmented) return summary;
  if (summary.duration_secs > 0) return summary;
  return base::fail("MP4 没有有效播放时长");
}

}  // namespace plumacast::finish
