#pragma once
// The presentation timelines of an MP4 file's one video and one audio track,
// read from the sample tables (and from the movie fragments of a fragmented
// file) without decoding media. The reader is narrow on purpose: whatever it
// cannot judge safely (several tracks of a kind, speed changes, complex edit
// lists, oversized tables) fails with a message saying why, which callers
// take as "cannot tell", never as "broken". Every read is bounded.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/finish/mp4_file.hpp"

namespace plumacast::finish {

// All times in milliseconds on the presentation timeline.
struct TrackTimeline {
  double start_ms = 0;
  double middle_ms = 0;  // the sample at index floor(sample_count / 2), decoding order
  double end_ms = 0;
  std::uint64_t sample_count = 0;
  double max_sample_duration_ms = 0;

  friend bool operator==(const TrackTimeline&, const TrackTimeline&) = default;
};

struct TrackTimelines {
  std::optional<TrackTimeline> video;
  std::optional<TrackTimeline> audio;
};

struct EditListShift {
  bool present = false;
  double delay_ms = 0;          // the leading empty edits, movie time
  std::int64_t media_time = 0;  // where the media edit starts, track units
  double duration_ms = 0;       // the media edit's length, movie time
};

// (payload start, end, type) of one box.
struct BoxRef {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::array<char, 4> type{};

  bool is(std::string_view t) const;
};

// (sample count, value) runs of stts or ctts.
using TimeTable = std::vector<std::pair<std::uint32_t, std::int64_t>>;

base::Result<std::vector<unsigned char>> read_exact_at(finish::Mp4File& file, std::uint64_t offset,
                                                       std::uint64_t length);
base::Result<std::vector<BoxRef>> list_child_boxes(finish::Mp4File& file, std::uint64_t start,
                                                   std::uint64_t end);
// In `container`, or among the top-level boxes when it is absent.
base::Result<BoxRef> find_box(finish::Mp4File& file, const std::optional<BoxRef>& container,
                              std::string_view type);
base::Result<TimeTable> read_time_table(finish::Mp4File& file, const BoxRef& box, bool composition);
base::Result<EditListShift> read_edit_list(finish::Mp4File& file, const BoxRef& trak,
                                           std::uint32_t movie_timescale);

base::Result<TrackTimelines> read_track_timelines(const std::filesystem::path& path);

}  // namespace plumacast::finish
