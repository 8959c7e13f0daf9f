#pragma once
// Joining the very short last segment (the tail) of a segmented MP3
// recording onto the segment before it. Only plain MP3 frames of equal
// encoding parameters are joined, and only into a new file that decodes
// before anything else changes; the sources go only after the database
// points at the new file, and only when they did not change meanwhile.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::finish {

struct SegmentInfo {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool same_state(const SegmentInfo& other) const {
    return size == other.size && mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
  }
};

// The merged file, deleted when the value is dropped unless it was kept.
class MergedTail {
 public:
  MergedTail(std::filesystem::path path, SegmentInfo previous, SegmentInfo tail);
  MergedTail(MergedTail&& other) noexcept;
  MergedTail& operator=(MergedTail&&) = delete;
  MergedTail(const MergedTail&) = delete;
  ~MergedTail();

  const std::filesystem::path& path() const { return path_; }
  const SegmentInfo& previous() const { return previous_; }
  const SegmentInfo& tail() const { return tail_; }
  void keep() { armed_ = false; }

 private:
  std::filesystem::path path_;
  SegmentInfo previous_;
  SegmentInfo tail_;
  bool armed_ = true;
};

struct RemovedSources {
  std::filesystem::path merged;
  std::vector<std::string> leftovers;
};

// From the link itself; a link or a directory is refused.
base::Result<SegmentInfo> segment_file_info(const std::filesystem::path& path);
base::Result<std::array<unsigned char, 4>> first_frame_header(const std::filesystem::path& path);
// `stop` ends the copy; the new file is then removed.
base::Result<MergedTail> merge_tail(const std::string& ffmpeg,
                                    const std::filesystem::path& previous,
                                    const std::filesystem::path& tail, std::stop_token stop = {});
// After the commit: keeps the merged file and deletes each source still as
// it was before the merge; the rest is named in `leftovers`.
RemovedSources remove_merged_sources(MergedTail& merged);

}  // namespace plumacast::finish
