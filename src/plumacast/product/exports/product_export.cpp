#include "plumacast/product/exports/product_export.hpp"

#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "plumacast/product/exports/export_files.hpp"
#include "plumacast/product/exports/export_rows.hpp"
#include "plumacast/product/exports/export_stream.hpp"
#include "plumacast/product/exports/export_writers.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/sqlite.hpp"

namespace plumacast::product::exports {

namespace {

constexpr std::string_view kNoFormat = "请至少选择 Excel 或 CSV 一种导出格式";
constexpr std::string_view kNoRecording = "找不到对应的录像记录";
constexpr std::string_view kNoSession = "这场录像没有商品讲解记录会话";
constexpr std::string_view kNoDataSuffix = "；本场未确认到商品讲解数据，未生成空文档";
constexpr std::string_view kNotRecovered = "结束时商品监听尚未恢复，已保存记录可能不完整";

// The end-of-recording export and a re-export of the same recording would
// otherwise choose their names at the same moment; one waits for the other.
class RecordingLocks {
 public:
  class Held {
   public:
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

RecordingLocks& recording_locks() {
  static RecordingLocks locks;
  return locks;
}

// What an export needs besides the rows.
struct ExportHead {
  model::Recording recording;
  store::ProductSession session;
  std::vector<model::RecordingPart> parts;
  std::vector<store::ProductCaptureGap> gaps;
  // The earliest event time; none without events.
  std::optional<std::string> first_event_utc;
};

base::Result<ExportHead> read_head(store::Store& store, std::string_view recording_id) {
  ExportHead in;
  auto recording = store::get_recording(store, recording_id);
  if (!recording) {
    if (store::is_no_row(recording.error())) return base::fail(std::string(kNoRecording));
    return std::unexpected(recording.error());
  }
  in.recording = std::move(*recording);
  auto session = store::find_product_session(store, recording_id);
  if (!session) return std::unexpected(session.error());
  if (!*session) return base::fail(std::string(kNoSession));
  in.session = std::move(**session);
  auto parts = store::list_recording_parts(store, recording_id);
  if (!parts) return std::unexpected(parts.error());
  in.parts = std::move(*parts);
  auto gaps = store::list_capture_gaps(store, in.session.id);
  if (!gaps) return std::unexpected(gaps.error());
  in.gaps = std::move(*gaps);
  // Every row carries the earliest time, so it is needed before the first
  // row can be written, long before the walk has seen all events.
  auto first = store::earliest_product_event_utc(store, recording_id);
  if (!first) return std::unexpected(first.error());
  in.first_event_utc = std::move(*first);
  return in;
}

// Reads the head, hands it over, then walks the events into `rows`. The
// store stays locked, and the reads inside one transaction, from the head
// to the last event, so the earliest time is the one of the rows.
void read_input(store::SharedStore& shared, std::string_view recording_id,
                std::promise<base::Result<ExportHead>>& head_out, RowStream& rows) {
  auto store = shared.lock();
  auto snapshot = store::sqlite::Transaction::begin(store->db);
  if (!snapshot) {
    head_out.set_value(std::unexpected(snapshot.error()));
    return;
  }
  auto head = read_head(*store, recording_id);
  if (!head || !head->first_event_utc) {
    head_out.set_value(std::move(head));
    return;
  }
  std::map<std::string, std::string> part_files;
  for (const auto& p : head->parts) part_files.emplace(p.id, p.file_path);
  head_out.set_value(std::move(head));
  RowBuilder builder(part_files);
  rows.finish(store::for_each_product_event(
      *store, recording_id, [&](const store::ProductEventFields& e) -> base::Status {
        if (rows.push(builder.next(e))) return {};
        return base::fail(std::string());
      }));
}

std::uint32_t saturated(std::size_t n) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return n > kMax ? kMax : static_cast<std::uint32_t>(n);
}

}  // namespace

base::Result<model::ProductExportResult> export_recording(store::SharedStore& shared,
                                                          std::string_view recording_id, bool excel,
                                                          bool csv) {
  if (!excel && !csv) return base::fail(std::string(kNoFormat));
  RecordingLocks::Held held(recording_locks(), std::string(recording_id));
  // A long live has many events: they are read on a second thread while
  // this one fills the workbook with the rows made so far.
  RowStream rows;
  std::promise<base::Result<ExportHead>> head_promise;
  auto head_future = head_promise.get_future();
  // An exception of the reader reaches the caller as it would without the
  // thread: through the head, or from the writers' walk of the rows.
  std::jthread reader([&] {
    try {
      read_input(shared, recording_id, head_promise, rows);
    } catch (...) {
      const std::exception_ptr thrown = std::current_exception();
      try {
        head_promise.set_exception(thrown);
      } catch (const std::future_error&) {
        rows.finish(thrown);
      }
    }
  });
  // Leaving early stops the reader before the thread is joined.
  struct StopReading {
    RowStream& rows;
    ~StopReading() { rows.cancel(); }
  } stop_reading{rows};

  auto in = head_future.get();
  if (!in) return std::unexpected(in.error());
  const store::ProductSession& session = in->session;

  if (!in->first_event_utc) {
    if (session.ended_at) {
      const auto end = session_end_status(session, 0);
      auto store = shared.lock();
      if (auto st =
              store::set_product_session_export(*store, session.id, end.status, end.summary,
                                                session.export_excel_path, session.export_csv_path);
          !st)
        return std::unexpected(st.error());
    }
    return base::fail(std::string(kNoDataMessage));
  }

  auto folder = output_folder(in->recording, in->parts);
  if (!folder) return std::unexpected(folder.error());
  const std::string base = file_base_name(in->recording);
  const ExportTexts texts = export_texts(in->recording, session, in->first_event_utc, in->gaps);

  model::ProductExportResult result;
  result.recording_id = std::string(recording_id);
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
  // Each writer walked the rows to the reader's end.
  result.event_count = saturated(rows.size());

  SessionEnd end{session.status, session.error_summary};
  if (session.ended_at) end = session_end_status(session, rows.size());
  auto store = shared.lock();
  if (auto st = store::set_product_session_export(*store, session.id, end.status, end.summary,
                                                  result.excel_path, result.csv_path);
      !st)
    return std::unexpected(st.error());
  return result;
}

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
  if (summary.find(model::kCaptureGapNotice) != std::string::npos) return {"degraded", summary};
  return {"completed", ""};
}

bool is_no_data_error(std::string_view error) {
  return error.starts_with(kNoDataMessage);
}

}  // namespace plumacast::product::exports
