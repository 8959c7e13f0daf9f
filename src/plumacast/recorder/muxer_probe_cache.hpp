#pragma once
// The MP4 muxer probe's answers kept in the program's cache folder, so no
// start, with whichever data folder, asks an ffmpeg that was asked before. An answer holds for one
// ffmpeg file as it was (device, inode, size, change times); a replaced or updated file, an
// unreadable or damaged cache file all mean asking again.

#include <filesystem>
#include <optional>

namespace plumacast::recorder {

std::optional<bool> kept_muxer_answer(const std::filesystem::path& cache_file,
                                      const std::filesystem::path& ffmpeg);
// Best effort: a cache that cannot be written only costs a probe later.
void keep_muxer_answer(const std::filesystem::path& cache_file, const std::filesystem::path& ffmpeg,
                       bool hybrid_fragmented);

}  // namespace plumacast::recorder
