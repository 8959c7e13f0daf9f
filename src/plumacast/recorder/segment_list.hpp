#pragma once
// The CSV list that ffmpeg's segment muxer appends a line to for every
// finished segment ("name,start,end", times in seconds). The reader takes
// only the bytes added since its last call, at most 64 KiB at a time, and
// keeps an incomplete last line for the next call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumacast::recorder {

inline constexpr std::size_t kSegmentListChunk = 65536;
inline constexpr std::string_view kSegmentLineTooLong = "分段清单行超过安全上限";

struct SegmentListCursor {
  std::uint64_t bytes_read = 0;
  std::string pending;  // bytes after the last line feed read so far

  friend bool operator==(const SegmentListCursor&, const SegmentListCursor&) = default;
};

struct SegmentListEntry {
  std::filesystem::path path;
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;

  friend bool operator==(const SegmentListEntry&, const SegmentListEntry&) = default;
};

struct SegmentListError {
  std::string message;
  bool not_found = false;  // the list does not exist (yet)
};

// Entries of the complete lines added since `cursor`, which it advances.
std::expected<std::vector<SegmentListEntry>, SegmentListError> read_segment_list(
    SegmentListCursor& cursor, const std::filesystem::path& list);

// Entries of the valid lines of `text` (complete lines), in order.
std::vector<SegmentListEntry> segment_entries(std::string_view text,
                                              const std::filesystem::path& folder);
// The fields of one CSV line; none when a quote is left open.
std::optional<std::vector<std::string>> split_csv_line(std::string_view line);
std::optional<SegmentListEntry> parse_segment_entry(const std::vector<std::string>& fields,
                                                    const std::filesystem::path& folder);

}  // namespace plumacast::recorder
