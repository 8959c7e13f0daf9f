#pragma once
// The structure check of an MP4 file: from its box headers alone, whether it
// is complete and normally finished, and the few facts the finishing steps
// need (codes, H.264 profile, fragments, media data, movie duration).
// Media data is never read; sizes written in the file are taken at face value
// and every malformed structure ends the check with one message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/finish/mp4_file.hpp"

namespace plumacast::finish {

struct Mp4BoxSummary {
  // Sample-entry code of the last video / audio stsd met.
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  // From the last usable mvhd. A fragmented file's mvhd covers only the
  // samples indexed in moov, so it is never the length of such a file.
  double duration_secs = 0.0;
  bool has_avc_config = false;
  std::uint8_t avc_profile = 0;  // meaningful only with has_avc_config
  bool fragmented = false;       // a moof or mvex was met
  bool has_media_data = false;   // a top-level mdat with a payload
  bool has_movie_index = false;  // a moov was met
  // The file ends exactly on an mfra whose closing mfro gives that mfra's
  // size: a fragmented recording that was stopped, not killed.
  bool fragments_closed = false;

  friend bool operator==(const Mp4BoxSummary&, const Mp4BoxSummary&) = default;
};

// Fails with the first structural problem, the final rules' messages
// ("MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留", "MP4 没有有效媒体数据",
// "MP4 没有有效播放时长") or the system's open or read error.
base::Result<Mp4BoxSummary> check_mp4_boxes(const std::filesystem::path& path);

// Whether the walk meets a moof or mvex before it ends, also when it ends
// on a structural problem further on: a recording killed inside its last
// fragment is still one written in fragments.
bool written_in_fragments(const std::filesystem::path& path);

// The length a normal MP4's own index (its mvhd) declares, also when the
// file is cut after that index, as a kill during a write leaves it. Nothing
// for a fragmented file, whose mvhd covers only the samples in moov, nor for
// a file with no usable mvhd.
std::optional<double> declared_duration(const std::filesystem::path& path);

// Walks the boxes in [start, end) at nesting `depth`, updating `summary`.
base::Status walk_mp4_boxes(Mp4File& file, std::uint64_t start, std::uint64_t end, int depth,
                            Mp4BoxSummary& summary);

}  // namespace plumacast::finish
