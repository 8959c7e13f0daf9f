#pragma once
// The structure check of an MP4 recording before it is opened: the top-level
// boxes and the movie header's duration. A file that still carries movie
// fragments (moof, or mvex inside moov) is a recording not yet finished.

#include <cstdint>
#include <filesystem>

#include "plumacast/base/error.hpp"

namespace plumacast::core {

struct Mp4Report {
  bool fragmented = false;        // a moof box, or mvex inside moov
  std::uint64_t media_bytes = 0;  // payload of the mdat boxes
  double duration_seconds = 0.0;  // from mvhd
};

// Fails with "MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留",
// "MP4 没有有效媒体数据", "MP4 没有有效播放时长" or the system's read error.
Result<Mp4Report> check_mp4_boxes(const std::filesystem::path& path);

}  // namespace plumacast::core
