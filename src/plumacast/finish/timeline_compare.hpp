#pragma once
// Uses of the track timelines: whether a converted or repaired copy kept the
// source's audio and video timelines (so it may replace the source), and the
// one-line audio-against-video report of a finished recording.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <variant>

#include "plumacast/base/error.hpp"
#include "plumacast/finish/media_timeline.hpp"
#include "plumacast/os/blocking_pool.hpp"

namespace plumacast::finish {

struct TimelineSame {};
struct TimelineUndecided {
  std::string reason;
};
struct TimelineChanged {
  std::string message;
};
using TimelineVerdict = std::variant<TimelineSame, TimelineUndecided, TimelineChanged>;

// Blocking: reads both files.
TimelineVerdict compare_track_timelines(const std::filesystem::path& source,
                                        const std::filesystem::path& output);

std::string sync_report(const TrackTimelines& timelines);

}  // namespace plumacast::finish

namespace plumacast::finish {

// The comparison on `pool`, waited for at most `timeout`; a failed, stopped
// or timed-out task is Undecided with the text of that failure.
finish::TimelineVerdict run_timeline_comparison(
    os::BlockingPool& pool, const std::filesystem::path& source,
    const std::filesystem::path& output, std::stop_token stop = {},
    std::chrono::seconds timeout = std::chrono::seconds(600));

// Same: success. Changed: its message. Undecided: "时间轴无法安全比较，原片保留：…".
base::Status compare_timelines(os::BlockingPool& pool, const std::filesystem::path& source,
                               const std::filesystem::path& output, std::stop_token stop = {},
                               std::chrono::seconds timeout = std::chrono::seconds(600));

}  // namespace plumacast::finish
