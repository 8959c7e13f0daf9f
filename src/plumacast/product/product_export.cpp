/*
 * Writes a recording's product events to an Excel file, a CSV file or both, and stores the paths
 * and the end status in its product session. An export first claims the recording, copies what it
 * needs under the store lock, writes the files with that lock released, and takes it again to
 * update the session. The status rule is a function of its own that depends only on the session
 * and the event count.
 */
#include "plumacast/product/product_export.hpp"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "plumacast/product/export_files.hpp"
#include "plumacast/product/export_rows.hpp"
#include "plumacast/product/export_writers.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::product_export {

namespace {

constexpr std::string_view kNoFormat = "请至少选择 Excel 或 CSV 一种导出格式";
constexpr std::string_view kNoRecording = "找不到对应的录像记录";
constexpr std::string_view kNoSession = "这场录像没有商品讲解记录会话";
// The leading separator lets this follow an existing summary; the search for an earlier copy skips
// it.
constexpr std::string_view kNoDataSuffix = "；本场未确认到商品讲解数据，未生成空文档";
constexpr std::string_view kNotRecovered = "结束时商品监听尚未恢复，已保存记录可能不完整";

// The end-of-recording export and a re-export of the same recording would
// otherwise choose their names at the same moment; one waits for the other.
class RecordingLocks {
 public:
  // Holds one recording id for the lifetime of the object. Exports of other recordings go on in
  // parallel, because the mutex is held only while the set is read or changed, not during the
  // export.
  class Held {
   public:
    // The id must not be held already by the same thread: the wait would not end.
    Held(RecordingLocks& locks, std::string id) : locks_(locks), id_(std::move(id)) {
      std::unique_lock lock(locks_.mutex_);
      locks_.freed_.wait(lock, [&] { return !locks_.busy_.contains(id_); });
      locks_.busy_.insert(id_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      {
        std::lock_guard lock(locks_.mutex_);
        locks_.busy_.erase(id_);
      }
      // All waiters share one condition whatever id they wait for, so waking just one could pick a
      // waiter whose id is still busy.
      locks_.freed_.notify_all();
    }

   private:
    RecordingLocks& locks_;
    std::string id_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

// One instance for the whole process, since exports exclude each other only through the same set.
// The language makes its first construction thread-safe.
RecordingLocks& recording_locks() {
  static RecordingLocks locks;
  return locks;
}

// Owned copies, so that the files can be written after the store lock is gone.
struct ExportInput {
  model::Recording recording;
  store::ProductSession session;
  std::vector<model::RecordingPart> parts;
  std::vector<store::ProductCaptureGap> gaps;
  // The events, as rows, and the earliest event time.
  std::vector<EventCells> rows;
  std::optional<std::string> first_event_utc;
};

// Keeps the store locked from the first read to the last, so that session, parts, gaps and events
// belong together. The caller must not hold this lock already.
Result<ExportInput> read_input(store::SharedStore& shared, std::string_view recording_id) {
  auto store = shared.lock();
  ExportInput in;
  auto recording = store::get_recording(*store, recording_id);
  if (!recording) {
    // Only a missing row becomes the user's sentence; other store errors pass through unchanged.
    if (store::is_no_row(recording.error())) return fail(std::string(kNoRecording));
    return std::unexpected(recording.error());
  }
  in.recording = std::move(*recording);
  auto session = store::find_product_session(*store, recording_id);
  if (!session) return std::unexpected(session.error());
  // The lookup succeeded but found no session, which is different from the store error above.
  if (!*session) return fail(std::string(kNoSession));
  in.session = std::move(**session);
  auto parts = store::list_recording_parts(*store, recording_id);
  if (!parts) return std::unexpected(parts.error());
  in.parts = std::move(*parts);
  auto gaps = store::list_capture_gaps(*store, in.session.id);
  if (!gaps) return std::unexpected(gaps.error());
  in.gaps = std::move(*gaps);
  // The rows are made while the events are read: a long live has many
  // events, and a copy of each would cost as much as the rows themselves.
  std::map<std::string, std::string> part_files;
  // Maps part id to file path for the row builder. It is declared before the builder and therefore
  // outlives it.
  for (const auto& p : in.parts) part_files.emplace(p.id, p.file_path);
  RowBuilder builder(part_files);
  if (auto st = store::for_each_product_event(*store, recording_id,
                                              [&](const store::ProductEventFields& e) -> Status {
                                                builder.add(e);
                                                return {};
                                              });
      !st)
    return std::unexpected(st.error());
  if (auto first = builder.first_event_utc()) in.first_event_utc = std::string(*first);
  in.rows = builder.take_rows();
  return in;
}

// Clamps instead of wrapping: 4294967296 rows give 4294967295, where a plain cast would give 0.
std::uint32_t saturated(std::size_t n) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return n > kMax ? kMax : static_cast<std::uint32_t>(n);
}

}  // namespace

Result<model::ProductExportResult> export_recording(store::SharedStore& shared,
                                                    std::string_view recording_id, bool excel,
                                                    bool csv) {
  if (!excel && !csv) return fail(std::string(kNoFormat));
  // Taken before any store lock and kept until the return, so it covers the choice of names, the
  // writing and the session update. A waiting export does not block the store meanwhile.
  RecordingLocks::Held held(recording_locks(), std::string(recording_id));
  auto in = read_input(shared, recording_id);
  if (!in) return std::unexpected(in.error());
  const store::ProductSession& session = in->session;

  if (in->rows.empty()) {
    // A session still running keeps its status, as events may yet come. For an ended one the
    // export paths already stored are passed back unchanged.
    if (session.ended_at) {
      const auto end = session_end_status(session, 0);
      auto store = shared.lock();
      if (auto st =
              store::set_product_session_export(*store, session.id, end.status, end.summary,
                                                session.export_excel_path, session.export_csv_path);
          !st)
        return std::unexpected(st.error());
    }
    // Having no rows is reported as an error even when the status was written; is_no_data_error
    // recognises this text.
    return fail(std::string(kNoDataMessage));
  }

  auto folder = output_folder(in->recording, in->parts);
  if (!folder) return std::unexpected(folder.error());
  const std::string base = file_base_name(in->recording);
  const ExportTexts texts = export_texts(in->recording, session, in->first_event_utc, in->gaps);
  const auto& rows = in->rows;

  model::ProductExportResult result;
  result.recording_id = std::string(recording_id);
  result.event_count = saturated(rows.size());
  if (excel) {
    auto path = write_xlsx(*folder, base, rows, texts);
    if (!path) return std::unexpected(path.error());
    result.excel_path = path->string();
  }
  if (csv) {
    auto path = write_csv(*folder, base, rows, texts);
    if (!path) return std::unexpected(path.error());
    result.csv_path = path->string();
  }

  // Reached only after the requested files were written, so the stored paths name finished files.
  // A running session keeps its status and summary; only an ended one gets a final status.
  SessionEnd end{session.status, session.error_summary};
  if (session.ended_at) end = session_end_status(session, rows.size());
  auto store = shared.lock();
  if (auto st = store::set_product_session_export(*store, session.id, end.status, end.summary,
                                                  result.excel_path, result.csv_path);
      !st)
    return std::unexpected(st.error());
  return result;
}

// The first matching rule decides. With 3 events, "reconnecting" and an empty summary give
// "degraded" with the not-recovered sentence; "paused" stays "paused" even if its summary has the
// gap notice, because kept words are tested first. With 0 events the result is "no_events"
// whatever the status was.
SessionEnd session_end_status(const store::ProductSession& session, std::uint64_t events) {
  const std::string& status = session.status;
  const std::string& summary = session.error_summary;
  if (events == 0) {
    if (summary.empty()) return {"no_events", std::string(kNoDataMessage)};
    // The end of a recording writes this status and the export writes it
    // again; the sentence is added once.
    if (summary.find(kNoDataSuffix.substr(std::string_view("；").size())) != std::string::npos)
      return {"no_events", summary};
    return {"no_events", summary + std::string(kNoDataSuffix)};
  }
  static const std::set<std::string, std::less<>> kKept = {
      "paused",        "degraded",      "incompatible",   "not_logged_in",
      "login_expired", "network_error", "delivery_retry", "checking_product"};
  if (kKept.contains(status)) return {status, summary};
  if (status == "connecting" || status == "reconnecting" || status == "network_fluctuation")
    return {"degraded", summary.empty() ? std::string(kNotRecovered) : summary};
  // A status outside the lists above still ends as degraded if a capture gap was noted; otherwise
  // the session is completed and its old summary is cleared.
  if (summary.find(product::kCaptureGapNotice) != std::string::npos) return {"degraded", summary};
  return {"completed", ""};
}

// Compares the beginning only, so the message still counts with more text after it.
bool is_no_data_error(std::string_view error) {
  return error.starts_with(kNoDataMessage);
}

}  // namespace plumacast::product_export
