/*
 * Rewrites a recording's rows after its short last MP3 segment was joined to the one before it.
 * The checks come first and only read: the paths, both part rows, then the recording's parts list;
 * the first mismatch returns with nothing written. After that one transaction moves the previous
 * part onto the merged file, detaches the tail's events, deletes the tail row and rewrites the
 * list. A return before the commit drops the transaction guard, which rolls back.
 */
#include "plumacast/store/mp3_merge.hpp"

#include <cstdint>
#include <limits>

#include "plumacast/store/columns.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;

constexpr std::string_view kNotMp3Task = "不是 MP3 分段收尾任务";
constexpr std::string_view kPreviousMissing = "前一音频分段未登记，原片保留";
constexpr std::string_view kTailMissing = "音频尾段未登记，原片保留";
constexpr std::string_view kNotFinishedTail = "音频片段尚未收尾或不是同一进程的连续尾段";
constexpr std::string_view kRecordingMissing = "录制记录不存在";
constexpr std::string_view kListChanged = "录制文件清单已经变化，保留原文件";

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A tail qualifies as the very next sequence of the same process, at most 1000 ms long (1000
// passes, 1001 does not). The sum is taken in 64 bits, so a 32-bit sequence at its maximum would
// not wrap to 0. The presence checks matter later too: commit_mp3_tail_merge dereferences both
// durations and the tail's two end times without testing them again.
bool is_finished_tail_of(const model::RecordingPart& previous, const model::RecordingPart& tail) {
  return tail.process_sequence == previous.process_sequence &&
         static_cast<std::uint64_t>(tail.sequence) ==
             static_cast<std::uint64_t>(previous.sequence) + 1 &&
         tail.media_duration_ms && *tail.media_duration_ms <= 1000 && previous.media_duration_ms &&
         previous.media_origin_monotonic_ns && previous.ended_at && tail.ended_at &&
         tail.ended_monotonic_ns;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Trailing slashes go first, so "a/b.mp3/" is judged by "b.mp3". "a.MP3" passes, while ".mp3" (its
// dot is at position 0) and "a.mp3.tmp" do not.
bool has_mp3_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext[0]) == 'm' && ascii_lower(ext[1]) == 'p' &&
         ext[2] == '3';
}

base::Status commit_mp3_tail_merge(Store& store, std::string_view recording_id,
                                   std::string_view pattern,
                                   const std::vector<std::string>& segments,
                                   std::string_view merged_path) {
  if (segments.size() < 2 || pattern.find('%') == std::string_view::npos ||
      !has_mp3_extension(pattern) || !has_mp3_extension(merged_path)) {
    return base::fail(std::string(kNotMp3Task));
  }
  const std::string& previous_path = segments[segments.size() - 2];
  const std::string& tail_path = segments.back();

  auto previous = get_recording_part_by_path(store, recording_id, previous_path);
  if (!previous) return base::fail(std::move(previous.error()));
  if (!*previous) return base::fail(std::string(kPreviousMissing));
  auto tail = get_recording_part_by_path(store, recording_id, tail_path);
  if (!tail) return base::fail(std::move(tail.error()));
  if (!*tail) return base::fail(std::string(kTailMissing));
  const model::RecordingPart& prev_part = **previous;
  const model::RecordingPart& tail_part = **tail;
  if (!is_finished_tail_of(prev_part, tail_part)) return base::fail(std::string(kNotFinishedTail));

  auto recording = get_recording(store, recording_id);
  if (!recording) {
    if (is_no_row(recording.error())) return base::fail(std::string(kRecordingMissing));
    return base::fail(std::move(recording.error()));
  }
  // With an empty parts list the recording is described by file_path alone, so that path stands in
  // as the one entry.
  std::vector<std::string> listed = recording->parts;
  if (listed.empty()) listed.push_back(recording->file_path);
  bool named = false;
  for (const auto& entry : listed) named = named || entry == pattern;
  if (!named) return base::fail(std::string(kListChanged));

  // Segments a, b, c with merged file m give a, m. That list then takes the pattern's place among
  // the entries, and the others keep their order.
  std::vector<std::string> new_segments(segments.begin(), segments.end() - 2);
  new_segments.emplace_back(merged_path);
  std::vector<std::string> new_parts;
  for (auto& entry : listed) {
    if (entry == pattern) {
      new_parts.insert(new_parts.end(), new_segments.begin(), new_segments.end());
    } else {
      new_parts.push_back(std::move(entry));
    }
  }
  const std::uint64_t duration =
      saturating_add(*prev_part.media_duration_ms, *tail_part.media_duration_ms);

  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  auto st = columns::run_bound(
      store.db,
      "UPDATE recording_parts SET file_path=?2,ended_at=?3,ended_monotonic_ns=?4,"
      "media_duration_ms=?5 WHERE id=?1",
      [&](sqlite::Statement& s) {
        // The row keeps its id, so events already placed on the previous part stay placed.
        return all_ok({s.bind_text(1, prev_part.id), s.bind_text(2, merged_path),
                       s.bind_text(3, *tail_part.ended_at),
                       s.bind_u64_saturating(4, *tail_part.ended_monotonic_ns),
                       s.bind_u64_saturating(5, duration)});
      });
  if (!st) return st;
  // Detaching comes before the delete, so no event is left naming a part that is gone. The events
  // themselves stay.
  st = columns::run_bound(
      store.db,
      "UPDATE product_events SET recording_part_id=NULL,offset_ms=NULL WHERE recording_part_id=?1",
      [&](sqlite::Statement& s) { return s.bind_text(1, tail_part.id); });
  if (!st) return st;
  st = columns::run_bound(store.db, "DELETE FROM recording_parts WHERE id=?1",
                          [&](sqlite::Statement& s) { return s.bind_text(1, tail_part.id); });
  if (!st) return st;
  st = columns::run_bound(
      store.db,
      "UPDATE recordings SET parts=?2,"
      "file_path=CASE WHEN file_path=?3 THEN ?4 ELSE file_path END WHERE id=?1",
      [&](sqlite::Statement& s) {
        // file_path changes to the first new entry only if it held the pattern. front() has an
        // element because the pattern was found above and new_segments holds at least the merged
        // path.
        return all_ok({s.bind_text(1, recording_id),
                       s.bind_text(2, columns::text_list_json(new_parts)), s.bind_text(3, pattern),
                       s.bind_text(4, new_parts.front())});
      });
  if (!st) return st;
  return commit(*tx);
}

}  // namespace plumacast::store
