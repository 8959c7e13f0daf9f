#include "plumacast/finish/mp4_boxes.hpp"

#include <cstring>
#include <fstream>
#include <string>

namespace plumacast::core {
namespace {

std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Box {
  std::string type;
  std::uint64_t offset = 0;  // of the payload
  std::uint64_t size = 0;    // of the payload
};

// Reads the box header at `at`; false at the end or on a broken header.
bool read_box(std::ifstream& in, std::uint64_t at, std::uint64_t end, Box& box) {
  if (at + 8 > end) return false;
  unsigned char h[16];
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  if (!in.read(reinterpret_cast<char*>(h), 8)) return false;
  std::uint64_t size = be(h, 4);
  box.type.assign(reinterpret_cast<char*>(h + 4), 4);
  std::uint64_t header = 8;
  if (size == 1) {
    if (!in.read(reinterpret_cast<char*>(h + 8), 8)) return false;
    size = be(h + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = end - at;
  }
  if (size < header || at + size > end) return false;
  box.offset = at + header;
  box.size = size - header;
  return true;
}

}  // namespace

Result<Mp4Report> check_mp4_boxes(const std::filesystem::path& path) {
  std::error_code ec;
  std::uint64_t end = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  Mp4Report report;
  bool moov = false;
  Box box;
  for (std::uint64_t at = 0; read_box(in, at, end, box); at = box.offset + box.size) {
    if (box.type == "moof") report.fragmented = true;
    if (box.type == "mdat") report.media_bytes += box.size;
    if (box.type != "moov") continue;
    moov = true;
    Box inner;
    for (std::uint64_t i = box.offset; read_box(in, i, box.offset + box.size, inner);
         i = inner.offset + inner.size) {
      if (inner.type == "mvex") report.fragmented = true;
      if (inner.type != "mvhd" || inner.size < 20) continue;
      unsigned char v[32] = {};
      in.clear();
      in.seekg(static_cast<std::streamoff>(inner.offset));
      in.read(reinterpret_cast<char*>(v), std::min<std::uint64_t>(inner.size, 32));
      bool wide = v[0] == 1;
      std::uint64_t scale = wide ? be(v + 20, 4) : be(v + 12, 4);
      std::uint64_t duration = wide ? be(v + 24, 8) : be(v + 16, 4);
      if (scale > 0)
        report.duration_seconds = static_cast<double>(duration) / static_cast<double>(scale);
    }
  }
  if (!moov) return fail("MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留");
  if (report.media_bytes == 0) return fail("MP4 没有有效媒体数据");
  if (!report.fragmented && report.duration_seconds <= 0) return fail("MP4 没有有效播放时长");
  return report;
}

}  // namespace plumacast::core
