/*
 * Turns the two output pipes of an ffmpeg process into shared state, and paces the recoveries from
 * timestamp faults. Both pipe readers block in one line splitter and pass each line to a handler:
 * progress lines advance media time and frame count, log lines fill the tail and raise the burst
 * and storm flags. The ProgressState mutex guards what both write there. The two delay functions
 * read no clock and take no lock; the caller supplies the seconds and keeps the limiter between
 * calls.
 */
#include "plumacast/recorder/readers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "plumacast/base/text.hpp"

namespace plumacast::recorder {

namespace {

constexpr std::uint64_t kReadU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow before it happens; the zero test protects the division.
  if (a != 0 && b > kReadU64Max / a) return kReadU64Max;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kReadU64Max - a ? kReadU64Max : a + b;
}

// A counter stays at its maximum instead of wrapping to 0, which would undo thresholds already
// reached.
template <class T>
void bump(T& counter) {
  if (counter < std::numeric_limits<T>::max()) ++counter;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool has(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Expects text already in lower case. The stem "non-monoton" matches both "non-monotonic" and
// "non-monotonous".
bool is_dts_fault(std::string_view lower) {
  return (has(lower, "non-monoton") && has(lower, "dts")) ||
         has(lower, "non monotonically increasing dts") ||
         (has(lower, "dts") && has(lower, "out of order"));
}

// A time before the origin gives 0, not a huge unsigned value.
std::uint64_t nanos_since(os::SteadyTime origin, os::SteadyTime now) {
  if (now <= origin) return 0;
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::uint64_t millis_since(os::SteadyTime origin, os::SteadyTime now) {
  return nanos_since(origin, now) / 1'000'000;
}

// An unsigned decimal with an optional "+"; nothing for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text such as "12x"; a value too large for 64 bits is rejected
  // through the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits what arrives on a pipe into lines at line feeds, giving each line
// (without its line feed) to `line`; the line buffer keeps at most `cap`
// bytes of a line and drops the rest. `line` returns false to stop.
template <class F>
void read_lines(const os::Fd& stream, std::size_t cap, F&& line) {
  std::string current;
  bool has_bytes = false;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(stream.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // Bytes past the cap are dropped, but the search for the line feed goes on, so the next line
      // still starts in the right place.
      if (current.size() < cap) current.append(piece.substr(0, cap - current.size()));
      // Remains true at the end of the stream only when bytes followed the last line feed; that
      // unfinished line is then delivered too.
      has_bytes = has_bytes || !piece.empty() || nl != std::string_view::npos;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line(std::string_view(current))) return;
      current.clear();
      has_bytes = false;
    }
  }
  if (has_bytes) line(std::string_view(current));
}

}  // namespace

// For example, "out_time_us=1500000" gives 1500000, "out_time_us=-5" gives 0, and
// "out_time_us=N/A" gives nothing.
std::optional<std::uint64_t> parse_out_time_us(std::string_view line) {
  const std::string_view t = base::text::trim(line);
  const auto eq = t.find('=');
  if (eq == std::string_view::npos || t.substr(0, eq) != "out_time_us") return std::nullopt;
  std::string_view v = t.substr(eq + 1);
  bool negative = false;
  if (v.starts_with('+') || v.starts_with('-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  if (ec != std::errc() || end != v.data() + v.size()) {
    // "-9223372036854775808" is a valid signed value whose magnitude is not.
    if (negative && v == "9223372036854775808") return 0;
    return std::nullopt;
  }
  if (negative || magnitude <= 0) return 0;
  return static_cast<std::uint64_t>(magnitude);
}

void handle_progress_line(const ProgressReaderInput& in, std::string_view line, bool track_frames) {
  if (track_frames) {
    const std::string_view t = base::text::trim(line);
    if (t.starts_with("frame=")) {
      if (const auto frame = parse_unsigned(base::text::trim(t.substr(6)))) {
        std::lock_guard lock(in.progress->mutex);
        core::ProgressData& d = in.progress->data;
        // Zero and repeated counts leave the time alone, so frame_changed_at shows when the video
        // last really advanced.
        if (*frame != 0 && *frame != d.frame_count) {
          d.frame_count = *frame;
          d.frame_changed_at = in.clock->now();
        }
      }
    }
  }
  if (line == "progress=end" && in.phase) in.phase->exchange(2);
  const auto v = parse_out_time_us(line);
  if (!v) return;
  const std::uint64_t clock = nanos_since(in.app_start, in.clock->now());
  const std::uint64_t media = saturating_mul(*v, 1000);
  std::uint64_t media_time;
  {
    std::lock_guard lock(in.progress->mutex);
    core::ProgressData& d = in.progress->data;
    // Taken from a line whose clock is not behind its media time, while no lead is set. At 5 s on
    // the clock with out_time_us=2000000 the lead is 3000000000 ns.
    if (!d.progress_lead_ns && clock >= media) d.progress_lead_ns = clock - media;
    d.media_time_us = std::max(d.media_time_us, *v);
    media_time = d.media_time_us;
  }
  if (in.recorded_us) {
    const std::uint64_t target = saturating_add(in.base_us, media_time);
    std::uint64_t seen = in.recorded_us->load();
    // Raises the cell to the target and never lowers it; a failed exchange reloads `seen` and
    // tries again. A base of 60000000 and media time 2500000 give 62500000.
    while (seen < target && !in.recorded_us->compare_exchange_weak(seen, target)) {
    }
  }
  // Called after the progress mutex is released, so the callback may lock it itself.
  if (in.on_media_time) in.on_media_time(media_time);
}

void progress_reader(const os::Fd& stream, const ProgressReaderInput& in) {
  bool track_frames;
  {
    std::lock_guard lock(in.progress->mutex);
    // Read once, so frames are tracked only if frame_changed_at was set before the reader started.
    track_frames = in.progress->data.frame_changed_at.has_value();
  }
  // Progress lines are short; the cap only bounds a stream gone wrong.
  // After a line that is not UTF-8 nothing more is believed, but the pipe is
  // still drained: ffmpeg would block on a full one and stop recording.
  bool broken = false;
  read_lines(stream, 65536, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    broken = broken || !base::text::is_valid_utf8(line);
    if (!broken) handle_progress_line(in, line, track_frames);
    return true;
  });
}

void count_timestamp_warning(core::TimestampWarnings& w, std::string_view line,
                             std::uint64_t elapsed_ms) {
  const std::string lower = lower_ascii(line);
  bool burst_rule = false;
  if (is_dts_fault(lower)) {
    bump(w.non_monotonic);
    burst_rule = true;
  } else if (has(lower, "timestamp discontinuity") || has(lower, "timestamp discontinuities")) {
    bump(w.timestamp_jumps);
    burst_rule = true;
  } else if (has(lower, "timestamps are unset")) {
    bump(w.missing_timestamps);
  } else if (has(lower, "corrupt") || has(lower, "invalid nal")) {
    bump(w.corrupt_packets);
  }
  // Every match is counted above, but only DTS faults and discontinuities from 3 s onward feed the
  // burst.
  if (!burst_rule || elapsed_ms < 3000) return;
  const std::uint64_t gap =
      elapsed_ms > w.burst_window_start_ms ? elapsed_ms - w.burst_window_start_ms : 0;
  // With a window opened at 20000 ms, hits up to 30000 ms belong to it, and one at 30001 ms opens
  // the next as its first hit.
  if (gap >= 10001) {
    w.burst_window_start_ms = elapsed_ms;
    w.burst_count = 1;
    return;
  }
  bump(w.burst_count);
  // The count is not reset here, so once the watch loop has cleared the flag, another hit in the
  // same window raises it again.
  if (w.burst_count >= 6) w.burst = true;
}

void count_douyin_timestamp_storm(core::DouyinTimestampStorm& s, std::string_view line,
                                  std::uint64_t elapsed_ms) {
  const std::string lower = lower_ascii(line);
  const bool dts = is_dts_fault(lower);
  const bool jump = has(lower, "timestamp discontinuit");
  // A DTS line saying that the timestamp was changed counts as corrected and adds nothing to the
  // storm.
  if (dts && !jump && (has(lower, "changing to") || has(lower, "changing timestamp"))) {
    bump(s.corrected);
    return;
  }
  if (!(dts || jump) || elapsed_ms < 3000 || s.mode != 0) return;
  const std::uint32_t b =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed_ms / 10000, 4294967294u));
  const std::uint64_t seconds = elapsed_ms / 1000;
  if (b == s.bucket) {
    bump(s.hits);
    // Testing for equality makes a 10 s bucket hot once, at its sixth hit. The first hot bucket of
    // a run also fixes the storm's start.
    if (s.hits == 6) {
      if (s.hot_buckets == 0) {
        s.storm_start_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, 4294967295u));
      }
      bump(s.hot_buckets);
    }
  } else {
    // The run of hot buckets survives only if the bucket just left was hot and directly precedes
    // this one.
    if (s.hits < 6 || s.bucket == core::DouyinTimestampStorm::kNoBucket || b != s.bucket + 1) {
      s.hot_buckets = 0;
    }
    s.bucket = b;
    s.hits = 1;
  }
  const std::uint64_t lasted = seconds > s.storm_start_s ? seconds - s.storm_start_s : 0;
  // Sixth hits at 12 s, 21 s and 33 s heat buckets 1, 2 and 3; 33 - 12 = 21 s then makes the storm
  // sustained.
  if (s.hot_buckets >= 3 && lasted >= 21) s.sustained = true;
}

void handle_log_line(std::string_view raw, LogTail& tail, core::ProgressState* progress,
                     std::uint64_t elapsed_ms) {
  // Invalid bytes are replaced instead of ending the reading, unlike on the progress pipe.
  const std::string decoded = base::text::lossy_utf8(raw);
  const std::string line(base::text::trim(decoded));
  if (progress) {
    std::lock_guard lock(progress->mutex);
    count_timestamp_warning(progress->data.warnings, line, elapsed_ms);
    if (progress->data.storm.mode != 2) {
      count_douyin_timestamp_storm(progress->data.storm, line, elapsed_ms);
    }
  }
  // The progress lock is already released here, so the two mutexes are never held together.
  std::lock_guard lock(tail.mutex);
  while (tail.lines.size() >= kLogTailLines) tail.lines.pop_front();
  tail.lines.push_back(line);
}

void stderr_reader(const os::Fd& stream, LogTail& tail, core::ProgressState* progress,
                   os::Clock& clock) {
  // Elapsed time counts from this call, so each process gets its own 3 s of grace.
  const os::SteadyTime started = clock.now();
  read_lines(stream, kLogLineBytes, [&](std::string_view line) {
    handle_log_line(line, tail, progress, millis_since(started, clock.now()));
    return true;
  });
}

base::Result<std::uint64_t> douyin_timestamp_recovery_delay(DouyinTimestampLimiter& limiter,
                                                            std::uint64_t now_s, bool stable,
                                                            std::uint32_t reconnect_max_attempts) {
  // A stable part clears the run of attempts, and the recovery granted now counts as the first of
  // a new one. A limit of 0 acts as 1, and a refusal leaves the limiter unchanged.
  if (stable) {
    limiter.attempts = 0;
  } else if (limiter.attempts >= std::max<std::uint32_t>(reconnect_max_attempts, 1)) {
    return base::fail(std::string(kDouyinTimestampGiveUp));
  }
  const auto age = [](std::uint64_t at, std::uint64_t t) { return t > at ? t - at : 0; };
  auto& times = limiter.recovery_times;
  while (!times.empty() && age(times.front(), now_s) >= 900) times.pop_front();
  std::uint64_t t = std::max(now_s, limiter.next_allowed);
  // With recoveries at 0, 120, 240, 360, 480 and 600 s and a call at 610 s, the spacing allows 720
  // s but the full window pushes it to 900 s. The entry at 0 then expires and the delay is 290 s.
  if (times.size() >= 6) t = std::max(t, saturating_add(times.front(), 900));
  while (!times.empty() && age(times.front(), t) >= 900) times.pop_front();
  // The planned time is stored, not the time of the call, so entries may lie in the future; `age`
  // treats those as 0.
  times.push_back(t);
  limiter.next_allowed = saturating_add(t, 120);
  bump(limiter.attempts);
  return t > now_s ? t - now_s : 0;
}

std::optional<std::uint64_t> timestamp_recovery_delay(TimestampLimiter& limiter,
                                                      std::uint64_t now_s) {
  if (limiter.recoveries >= kTimestampRecoveriesPerSession) return std::nullopt;
  ++limiter.recoveries;
  const std::uint64_t delay = limiter.next_allowed > now_s ? limiter.next_allowed - now_s : 0;
  // Starting from 0, a call at 1000 s returns 0 and sets 1120; a call at 1050 s returns 70 and
  // sets 1240.
  limiter.next_allowed = saturating_add(saturating_add(now_s, delay), 120);
  return delay;
}

}  // namespace plumacast::recorder
