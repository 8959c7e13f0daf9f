/*
 * A pass works on a copy of the caller's state: finished segments advance it first, then the file
 * still being written is handled, and the copy is assigned back only when each step succeeded.
 * That order matters, because the current file's name and start come from the segment count and
 * last end set by the first step. Media offsets in microseconds are placed on the core's monotonic
 * clock by adding an origin, and wall times are counted back from one pair of clock readings. The
 * periodic and final entry points run this pass and then publish byte counts to the progress
 * record.
 */
#include "plumacast/recorder/part_registration.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/recording_parts.hpp"

namespace plumacast::recorder {

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps at the maximum instead of wrapping, so an extreme offset gives a very late time, not a
// small one that would sort before its neighbours.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

// Zero is tested first because `a` is the divisor. The division rounds down, so `b` exceeds it
// exactly when the product would not fit.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

// A missing file and one whose size cannot be read both give 0; `exists` tells them from a file
// that is really empty.
std::uint64_t file_size_or_zero(const fs::path& p, bool* exists = nullptr) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (exists) *exists = !ec;
  return ec ? 0 : size;
}

// The wall time of monotonic reading `m`, from a pair of readings taken
// together.
std::string wall_time_of(std::uint64_t m, std::uint64_t now_ns,
                         std::chrono::system_clock::time_point now_utc) {
  // A reading later than now counts as now, so the result is not past `now_utc`. With m at 5 s and
  // now at 12 s, the answer is `now_utc` minus 7 s.
  const std::uint64_t back = m < now_ns ? now_ns - m : 0;
  // The count goes into a signed duration, where a larger value would turn negative and move the
  // time forward.
  const auto capped = std::min<std::uint64_t>(back, std::numeric_limits<std::int64_t>::max());
  return base::timefmt::rfc3339_utc(now_utc -
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::nanoseconds(capped)));
}

// Compares times and media spans only. A change in a process column alone does not make
// register_current_file write the row again.
bool same_times(const model::RecordingPart& a, const model::RecordingPart& b) {
  return a.started_at == b.started_at && a.started_monotonic_ns == b.started_monotonic_ns &&
         a.ended_at == b.ended_at && a.ended_monotonic_ns == b.ended_monotonic_ns &&
         a.media_duration_ms == b.media_duration_ms && a.first_write_at == b.first_write_at &&
         a.media_origin_monotonic_ns == b.media_origin_monotonic_ns &&
         a.media_start_us == b.media_start_us;
}

// Leaves the path and the times to the caller; the callers take an empty `started_at` as the sign
// that it still has to be derived.
model::RecordingPart new_row(const PartContext& ctx, std::uint32_t sequence,
                             std::chrono::system_clock::time_point now_utc) {
  model::RecordingPart row;
  row.id = base::ids::new_uuid_v4();
  row.recording_id = ctx.recording_id;
  row.sequence = sequence;
  row.integrity_status = "待检测";
  row.created_at = base::timefmt::rfc3339_utc(now_utc);
  return row;
}

// Overwrites the process columns of a stored row too. The first write and the media origin are set
// only when known, so an earlier value is not erased.
void fill_process_columns(model::RecordingPart& row, const PartContext& ctx,
                          const RegistrationState& state, const WriteProgress& progress,
                          bool segment_row) {
  row.recording_id = ctx.recording_id;
  row.process_sequence = ctx.process_sequence;
  row.process_spawned_at = ctx.spawned_at;
  row.process_spawned_monotonic_ns = ctx.spawned_monotonic_ns;
  row.disconnect_index = ctx.disconnect_index;
  row.recovery_index = ctx.recovery_index;
  // With the reason "initial", sequence 0 keeps "initial" and sequence 3 gets "initial:segment".
  row.part_reason = segment_row && row.sequence != 0 ? ctx.reason + ":segment" : ctx.reason;
  if (state.first_write_at) row.first_write_at = state.first_write_at;
  if (progress.media_origin_ns) row.media_origin_monotonic_ns = progress.media_origin_ns;
}

// Both mutexes are held together, so a tracker moving from one map to the other cannot be missed
// between two separate looks.
bool product_tracker_running(core::CoreState& core, const std::string& recording_id) {
  std::scoped_lock lock(core.product_running.mutex, core.product_starting.mutex);
  return core.product_running.value.contains(recording_id) ||
         core.product_starting.value.contains(recording_id);
}

}  // namespace

// A clock at or before the origin gives 0; a negative count cast to unsigned would become a huge
// time.
std::uint64_t core_monotonic_ns(const core::CoreState& core) {
  const auto now = core.clock->now();
  if (now <= core.started_at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - core.started_at).count());
}

namespace {

// Rows for the segments the segment list names as finished.
base::Status register_finished_segments(core::CoreState& core, const PartContext& ctx,
                                        const WriteProgress& progress, std::uint64_t now_ns,
                                        std::chrono::system_clock::time_point now_utc,
                                        std::uint64_t origin, RegistrationState& next) {
  std::vector<recorder::SegmentListEntry> entries;
  const auto list = ctx.segmented ? recorder::segment_list_path(ctx.output) : std::nullopt;
  if (list) {
    auto read = recorder::read_segment_list(next.cursor, *list);
    if (read) {
      // A list that does not exist yet is no failure: the entries stay empty and the pass goes on
      // to the current file.
      entries = std::move(*read);
    } else if (!read.error().not_found) {
      return base::fail(read.error().message);
    }
  }
  if (entries.empty()) return {};
  // The next number is read once and counted up locally, because the store does not learn of the
  // new rows until the upsert after the loop.
  std::uint32_t sequence;
  {
    auto store = core.store.lock();
    auto n = store::next_part_sequence(*store, ctx.recording_id);
    if (!n) return base::fail(n.error());
    sequence = *n;
  }
  std::vector<model::RecordingPart> rows;
  std::uint64_t segment_total = 0;
  for (const auto& e : entries) {
    // This text is the key of the row lookup, so it has to be converted the same way as in
    // register_current_file; otherwise the segment would get a second row.
    const std::string path = base::text::lossy_utf8(e.path.string());
    std::optional<model::RecordingPart> stored;
    {
      auto store = core.store.lock();
      auto found = store::get_recording_part_by_path(*store, ctx.recording_id, path);
      if (!found) return base::fail(found.error());
      stored = std::move(*found);
    }
    // A segment closed by ffmpeg holds media even when the first pass
    // never saw the written-media threshold.
    if (!next.first_write_at) next.first_write_at = base::timefmt::rfc3339_utc(now_utc);
    // A segment that was seen while it was being written keeps its row and number. `sequence`
    // moves only for new rows, so reused ones leave no gap.
    model::RecordingPart row = stored ? *stored : new_row(ctx, sequence++, now_utc);
    row.file_path = path;
    fill_process_columns(row, ctx, next, progress, true);
    // Microseconds become nanoseconds on the core's clock: origin 10,000,000,000 and start
    // 2,000,000 us give 12,000,000,000.
    row.started_monotonic_ns = sat_add(origin, sat_mul(e.start_us, 1000));
    row.ended_monotonic_ns = sat_add(origin, sat_mul(e.end_us, 1000));
    // A wall start already stored is kept, so it does not shift when a later pair of clock
    // readings gives a slightly different answer.
    if (!stored || row.started_at.empty()) {
      row.started_at = wall_time_of(row.started_monotonic_ns, now_ns, now_utc);
    }
    row.ended_at = wall_time_of(*row.ended_monotonic_ns, now_ns, now_utc);
    row.media_start_us = e.start_us;
    // An end before the start gives 0 instead of wrapping. Fractions of a millisecond are dropped:
    // 2,000,000 to 5,500,900 us is 3500 ms.
    row.media_duration_ms = e.end_us >= e.start_us ? (e.end_us - e.start_us) / 1000 : 0;
    segment_total = sat_add(segment_total, file_size_or_zero(e.path));
    rows.push_back(std::move(row));
  }
  {
    auto store = core.store.lock();
    if (auto st = store::upsert_recording_parts(*store, rows); !st) return st;
  }
  next.segment_bytes = sat_add(next.segment_bytes, segment_total);
  // This count is also the index from which register_current_file builds the path of the file now
  // being written, so it must grow by one per listed segment.
  next.segments_registered += entries.size();
  next.last_segment_end_us = entries.back().end_us;
  // A stored current row of a segment that is now in the list is done.
  if (next.current_row) {
    for (const auto& row : rows) {
      // The refreshed row still names the closed file, so the path check in register_current_file
      // fails next and the new file gets a lookup of its own.
      if (row.file_path == next.current_row->file_path) next.current_row = row;
    }
  }
  return {};
}

// The row of the file being written, once it exists. Says whether it does.
base::Result<bool> register_current_file(core::CoreState& core, const PartContext& ctx,
                                         const WriteProgress& progress, std::uint64_t now_ns,
                                         std::chrono::system_clock::time_point now_utc,
                                         std::uint64_t origin, bool final, RegistrationState& next,
                                         core::CurrentFile& current) {
  const fs::path file = ctx.segmented
                            ? recorder::segment_file_path(ctx.output, next.segments_registered)
                            : ctx.output;
  const std::string path = base::text::lossy_utf8(file.string());
  bool exists = false;
  const std::uint64_t size = file_size_or_zero(file, &exists);
  {
    // Updated before the existence check, so a file not yet created is published with size 0 and
    // the previous file's size is not counted again by store_sizes.
    std::lock_guard lock(current.mutex);
    current.path = path;
    current.exists = exists;
    current.size = size;
  }
  if (!exists) return false;
  const bool media_seen = progress.media_time_us > 0;
  // The threshold applies to all bytes of this process, closed segments included, so a small new
  // segment after a large one counts as written at once. Bytes without media time do not count.
  const bool written = media_seen && sat_add(next.segment_bytes, size) >= core::kWrittenMediaBytes;
  if (written && !next.first_write_at) next.first_write_at = base::timefmt::rfc3339_utc(now_utc);

  std::optional<model::RecordingPart> base;
  // The cached row saves a query while the path stays the same; after a segment change, or in a
  // fresh state, the store is asked.
  if (next.current_row && next.current_row->file_path == path) {
    base = next.current_row;
  } else {
    auto store = core.store.lock();
    auto found = store::get_recording_part_by_path(*store, ctx.recording_id, path);
    if (!found) return base::fail(found.error());
    base = std::move(*found);
  }
  const bool existed = base.has_value();
  model::RecordingPart row;
  if (existed) {
    row = *base;
  } else {
    auto store = core.store.lock();
    auto n = store::next_part_sequence(*store, ctx.recording_id);
    if (!n) return base::fail(n.error());
    row = new_row(ctx, *n, now_utc);
  }
  row.file_path = path;
  fill_process_columns(row, ctx, next, progress, ctx.segmented);
  if (written) {
    // Once media is written, the start follows from the media position: origin 5 s and a last
    // segment end of 60 s give 65 s. An unsegmented file has a last end of 0 and starts at the
    // origin.
    row.started_monotonic_ns = sat_add(origin, sat_mul(next.last_segment_end_us, 1000));
    row.media_start_us = next.last_segment_end_us;
  } else if (!existed) {
    // A provisional start until media is seen, set only on a new row so that it does not creep
    // forward with each pass.
    row.started_monotonic_ns = ctx.segmented ? now_ns : ctx.spawned_monotonic_ns;
  }
  // Filled once, from the start known at that moment; later passes adjust the monotonic start
  // only.
  if (row.started_at.empty())
    row.started_at = wall_time_of(row.started_monotonic_ns, now_ns, now_utc);
  if (final && progress.media_time_us > 0) {
    // out_time_us runs on across segments: this file holds what came after
    // the last registered end.
    const std::uint64_t own = progress.media_time_us > next.last_segment_end_us
                                  ? progress.media_time_us - next.last_segment_end_us
                                  : 0;
    // For a segmented output with 150 s of media time and a last end of 120 s, this gives 30,000
    // ms.
    row.media_duration_ms = (ctx.segmented ? own : progress.media_time_us) / 1000;
  }
  // `existed` is tested first because `base` is empty for a new row and must not be dereferenced.
  if (!existed || !same_times(row, *base)) {
    auto store = core.store.lock();
    if (auto st = store::upsert_recording_parts(*store, {row}); !st) {
      return std::unexpected(st.error());
    }
  }
  next.current_row = row;
  return true;
}

// Only a running product tracker adds events to the recording: without
// one the periodic pass has nothing to place, and the query it would run
// every pass is half the cost of a pass. The pass after a tracker ends
// still places its last events; the final pass places everything.
base::Status place_product_events(core::CoreState& core, const PartContext& ctx, bool final,
                                  RegistrationState& next) {
  const bool tracked = product_tracker_running(core, ctx.recording_id);
  if (final || tracked || next.products_tracked) {
    auto store = core.store.lock();
    if (auto st = store::locate_product_events(*store, ctx.recording_id, std::nullopt); !st) {
      return st;
    }
  }
  // If a tracker ends between passes 4 and 5, pass 5 still finds the flag set, places the events
  // and clears it here; pass 6 then skips the query.
  next.products_tracked = tracked;
  return {};
}

}  // namespace

base::Status register_recording_part(core::CoreState& core, const PartContext& ctx,
                                     const WriteProgress& progress, std::uint64_t now_ns,
                                     std::chrono::system_clock::time_point now_utc,
                                     RegistrationState& state, bool final,
                                     core::CurrentFile& current) {
  RegistrationState next = state;
  // Until a media origin is known, the spawn time stands in. Later passes recompute the current
  // row's start once the real origin arrives.
  const std::uint64_t origin = progress.media_origin_ns.value_or(ctx.spawned_monotonic_ns);
  if (auto st = register_finished_segments(core, ctx, progress, now_ns, now_utc, origin, next);
      !st) {
    return st;
  }
  auto exists =
      register_current_file(core, ctx, progress, now_ns, now_utc, origin, final, next, current);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    if (auto st = place_product_events(core, ctx, final, next); !st) return st;
  }
  state = std::move(next);
  return {};
}

namespace {

// Copies the two values so that the progress mutex is not held during the file and store work of a
// pass.
WriteProgress snapshot_of(const core::ProgressState& progress) {
  std::lock_guard lock(progress.mutex);
  return WriteProgress{.media_origin_ns = progress.data.progress_lead_ns,
                       .media_time_us = progress.data.media_time_us};
}

// The two mutexes are taken one after the other, not nested. With 40 MB from earlier parts, 100 MB
// in closed segments and 5 MB in the open file, `written_size` is 105 MB and `bytes_written` is
// 145 MB.
void store_sizes(const PartContext& ctx, core::ProgressState& progress,
                 const RegistrationState& state, core::CurrentFile& current) {
  std::uint64_t size;
  {
    std::lock_guard lock(current.mutex);
    size = current.exists ? current.size : 0;
  }
  const std::uint64_t written = sat_add(state.segment_bytes, size);
  std::lock_guard lock(progress.mutex);
  progress.data.written_size = written;
  progress.data.bytes_written = sat_add(ctx.earlier_bytes, written);
}

}  // namespace

base::Status register_part_periodic(core::CoreState& core, const PartContext& ctx,
                                    core::ProgressState& progress, RegistrationState& state,
                                    core::CurrentFile& current) {
  const WriteProgress snapshot = snapshot_of(progress);
  auto st = register_recording_part(core, ctx, snapshot, core_monotonic_ns(core),
                                    core.clock->system_now(), state, false, current);
  // Runs after a failed pass too, so the sizes keep moving while the rows wait for a retry.
  store_sizes(ctx, progress, state, current);
  return st;
}

base::Status register_part_final(core::CoreState& core, const PartContext& ctx,
                                 core::ProgressState& progress, RegistrationState& state,
                                 core::CurrentFile& current, bool complete_drain) {
  // Takes a new progress snapshot and new clock readings on each call.
  const auto pass = [&] {
    return register_recording_part(core, ctx, snapshot_of(progress), core_monotonic_ns(core),
                                   core.clock->system_now(), state, true, current);
  };
  base::Status st = pass();
  const auto list = ctx.segmented ? recorder::segment_list_path(ctx.output) : std::nullopt;
  // An unsegmented output has no list and gets exactly one pass. A failed pass also ends the loop,
  // and its error is returned.
  while (st && complete_drain && list) {
    std::error_code ec;
    const auto size = fs::file_size(*list, ec);
    // Done when the list cannot be sized or the cursor has consumed all its bytes.
    if (ec || size <= state.cursor.bytes_read) break;
    st = pass();
  }
  store_sizes(ctx, progress, state, current);
  return st;
}

}  // namespace plumacast::recorder
