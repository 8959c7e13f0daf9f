// product_export_bench DIR: how the product-event export compares with the
// workbook writer alone. Stores 100,000 events of one recording in a new
// database in DIR, then, best of 3 each in the same run, times
// `export_recording` (workbook only, reads and session update included)
// and libxlsxwriter writing the same 100,001 x 17 cell texts with the same
// options and nothing else. Prints both times and ratio= export / raw.
// With --keep, one more export writes the workbook and the CSV and leaves
// them in DIR/videos, so that two builds' output can be compared
// (benches/compare_exports.py).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "plumacast/product/exports/export_rows.hpp"
#include "plumacast/product/exports/product_export.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plumacast;
using Clock = std::chrono::steady_clock;

// The ids in fill are zero-padded to six digits, so up to 1,000,000 events their text order is
// also their insertion order.
constexpr int kEvents = 100'000;

// The steady clock never jumps when the system time is changed, so a difference of two readings is
// a true duration.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Holds the store's lock until it returns and gives up at the first failed insert. The recording
// goes in first, then the session that names it, then parts, gaps and events, which refer to those
// ids.
bool fill(store::SharedStore& shared, const fs::path& folder) {
  auto store = shared.lock();
  model::Recording r;
  r.id = "rec";
  r.room_id = "room";
  r.room_name = "基准主播";
  r.platform = "douyin";
  r.file_path = (folder / "a.mp4").string();
  r.started_at = "2026-01-01T00:00:00+00:00";
  r.status = "已完成";
  if (!store::insert_recording(*store, r)) return false;
  store::ProductSession s;
  s.id = "ps";
  s.recording_id = "rec";
  s.room_id = "room";
  s.platform_room_id = "7300";
  s.started_at = r.started_at;
  s.observer_version = "v5";
  s.status = "healthy";
  if (!store::insert_product_session(*store, s)) return false;
  // Two files, and a gap closed and one left open, as a long live has.
  for (std::uint32_t n = 0; n < 2; ++n) {
    model::RecordingPart p;
    p.id = fmt::format("part-{}", n);
    p.recording_id = "rec";
    p.sequence = n;
    p.file_path = (folder / fmt::format("a_{:03}.mp4", n)).string();
    p.process_spawned_at = r.started_at;
    p.started_at = r.started_at;
    p.created_at = r.started_at;
    if (!store::upsert_recording_part(*store, p)) return false;
  }
  // Closing names only the session and a time, not a gap, so the first gap is closed (after 40 s)
  // before the second is opened.
  if (!store::open_capture_gap(*store, "ps", "2026-01-01T01:00:00+00:00", "network_error") ||
      !store::close_capture_gap(*store, "ps", "2026-01-01T01:00:40+00:00") ||
      !store::open_capture_gap(*store, "ps", "2026-01-01T20:00:00+00:00", "login_lost"))
    return false;
  // One transaction around all the inserts; otherwise each event would be committed by itself,
  // which makes filling far slower.
  if (!store->db.execute_batch("BEGIN")) return false;
  for (int i = 0; i < kEvents; ++i) {
    model::ProductEvent e;
    e.id = fmt::format("e{:06}", i);
    e.monitor_session_id = "ps";
    e.recording_id = "rec";
    // 300 products take turns: events 1, 301 and 601 are all promo-1, with the same title and
    // link.
    e.promotion_id = fmt::format("promo-{}", i % 300);
    e.product_id = fmt::format("prod-{}", i % 300);
    // Every seventh event is on no file.
    if (i % 7) e.recording_part_id = i < kEvents / 2 ? "part-0" : "part-1";
    e.shop_id = "shop-1";
    e.title = fmt::format("第 {} 号商品 限时特价 多色可选", i % 300);
    e.detail_url = fmt::format("https://haohuo.example.com/views/product/item?id={}", i % 300);
    e.catalog_index = static_cast<std::uint32_t>(i % 300);
    // Counts the rounds through the 300 products from 1: event 299 gives 1, event 300 gives 2, and
    // the last event, 99,999, gives 334.
    e.occurrence_no = static_cast<std::uint32_t>(i / 300 + 1);
    // One event per second: i = 3,661 gives 01:01:01. The hour wraps at i = 86,400, which is
    // 00:00:00 of the same date again, while the monotonic time below keeps growing.
    e.event_utc =
        fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", i / 3600 % 24, i / 60 % 60, i % 60);
    // The cast comes before the multiplication because the product passes the range of int from
    // the third event on.
    e.event_monotonic_ns = static_cast<std::uint64_t>(i) * 1'000'000'000ULL;
    // Set for just the events that also have a file, so an event has both a part and an offset or
    // neither.
    if (i % 7) e.offset_ms = static_cast<std::uint64_t>(i) * 1000;
    e.source_method = "PageCurrentPromotion";
    e.observer_version = "v5";
    e.created_at = e.event_utc;
    if (!store::insert_product_event(*store, e)) return false;
  }
  return store->db.execute_batch("COMMIT").has_value();
}

// The writer alone: the same texts, the same sheet, no styles or reads.
double raw_write(const fs::path& path, const std::vector<product::exports::EventCells>& rows,
                 const product::exports::ExportTexts& texts) {
  const auto start = Clock::now();
  lxw_workbook_options options{};
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, "商品讲解记录");
  for (lxw_col_t c = 0; c < product::exports::kColumns; ++c)
    worksheet_write_string(sheet, 0, c,
                           std::string(product::exports::kEventTable[c].header).c_str(), nullptr);
  // Row 0 holds the headers; r is raised before each write, so the events fill rows 1 to 100,000.
  lxw_row_t r = 0;
  for (const auto& row : rows) {
    ++r;
    // Turning a row into its cell texts is timed here too, so the raw figure is slightly more than
    // the library's own work.
    const auto cells = product::exports::row_cells(row, texts);
    for (lxw_col_t c = 0; c < product::exports::kColumns; ++c)
      worksheet_write_string(sheet, r, c, cells[c].data(), nullptr);
  }
  // With constant memory off, the library holds the cells until the close, which assembles and
  // compresses the file. The clock must therefore be read after it.
  workbook_close(book);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // The flag counts only as the second argument; before DIR it leads to the usage message and exit
  // code 2.
  const bool keep = argc == 3 && std::string_view(argv[2]) == "--keep";
  if (argc != 2 && !keep) {
    std::fprintf(stderr, "usage: product_export_bench DIR [--keep]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path folder = dir / "videos";
  fs::create_directories(folder);
  // A database left by an earlier run would already hold the same fixed ids. Removing a file that
  // isn't there is no error.
  fs::remove(dir / "bench.db");
  auto opened = store::migrate_database(dir / "bench.db", folder.string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  store::SharedStore shared(std::move(*opened));
  if (!fill(shared, folder)) {
    std::fprintf(stderr, "could not store the events\n");
    return 1;
  }
  store::ProductSession session;
  model::Recording recording;
  std::vector<store::ProductCaptureGap> gaps;
  std::map<std::string, std::string> part_files;
  const auto read_start = Clock::now();
  std::vector<model::ProductEvent> events;
  {
    // The block ends the lock before export_recording is given the shared store below.
    auto store = shared.lock();
    events = *store::list_product_events(*store, "rec");
    session = **store::find_product_session(*store, "rec");
    recording = *store::get_recording(*store, "rec");
    gaps = *store::list_capture_gaps(*store, session.id);
    const auto parts = store::list_recording_parts(*store, "rec");
    for (const auto& p : *parts) part_files.emplace(p.id, p.file_path);
  }
  const double read_time = seconds_since(read_start);
  const auto rows_start = Clock::now();
  product::exports::RowBuilder builder(part_files);
  for (const auto& e : events) builder.add(store::fields_of(e));
  const auto texts =
      product::exports::export_texts(recording, session, builder.first_event_utc(), gaps);
  // Taken last, after every event was added and the first event's time was read from the builder.
  const auto rows = builder.take_rows();
  const double rows_time = seconds_since(rows_start);

  double best_export = std::numeric_limits<double>::max();
  double best_raw = std::numeric_limits<double>::max();
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto r = product::exports::export_recording(shared, "rec", true, false);
    // Read before the error check and the file removal, so neither is timed.
    const double t = seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return 1;
    }
    fs::remove(r->excel_path);
    best_export = std::min(best_export, t);
    const fs::path raw = dir / "raw.xlsx";
    // The rows were built once before the loop, so the cost of reading and building them falls on
    // the export's side of the ratio alone.
    best_raw = std::min(best_raw, raw_write(raw, rows, texts));
    fs::remove(raw);
  }
  if (keep) {
    auto r = product::exports::export_recording(shared, "rec", true, true);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return 1;
    }
    std::printf("kept %s %s\n", r->excel_path.c_str(), r->csv_path.c_str());
  }
  // read and rows come from a single pass, while export and raw are minima: 1.5 s against 1.2 s
  // would print ratio=1.250.
  std::printf("read=%.3fs rows=%.3fs export=%.3fs raw=%.3fs ratio=%.3f\n", read_time, rows_time,
              best_export, best_raw, best_export / best_raw);
  return 0;
}
