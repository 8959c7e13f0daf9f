/*
 * Turns a recording's product events into the contents of a 17-column table, one event at a time.
 * `RowBuilder` writes an event's twelve cells into a single string with recorded start positions,
 * and meanwhile keeps the row count, the earliest event time and the links already parsed.
 * `export_texts` makes the five texts shared by all rows, and `row_cells` joins them to a row as
 * views. Because the earliest time is one of those texts, a caller that takes it from the builder
 * must build the rows first.
 */
#include "plumacast/product/exports/export_rows.hpp"

#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/product/exports/export_text.hpp"

namespace plumacast::product::exports {

// The position is the column: 0 to 11 follow the order in which `RowBuilder::next` writes its
// cells, 12 to 16 the indices in `row_cells`. A new column has to be added there as well.
const std::array<Column, kColumns> kEventTable = {{
    {"讲解轮次", 12},
    {"记录时间", 25},
    {"对应视频文件", 48},
    {"录制文件讲解时间", 20},
    {"商品名称", 42},
    {"直播间商品序号", 18},
    {"本商品第几次讲解", 20},
    {"商品链接", 48},
    {"商品ID", 24},
    {"推广ID", 24},
    {"店铺ID", 20},
    {"确认方式", 20},
    {"采集提示", 60},
    {"采集不确定区间", 60},
    {"录像开始时间", 25},
    {"商品监控启动时间", 25},
    {"首条商品记录时间", 25},
}};

namespace {

// A limit in characters, not bytes, for the list without its cut marker.
constexpr std::size_t kGapListChars = 12'000;
constexpr std::string_view kGapListCut = "……区间较多，仅展示部分；本场记录可能不完整";
constexpr std::string_view kGapStillOpen = "尚未恢复（截至本次导出）";

}  // namespace

CaptureNotes capture_notes(const std::vector<store::ProductCaptureGap>& gaps,
                           const std::optional<std::string>& recording_ended_at) {
  CaptureNotes out;
  if (gaps.empty()) {
    out.notes = std::string(kPlainNotes);
    return out;
  }
  out.notes = std::string(model::kCaptureGapNotice) + std::string(kPlainNotes);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const auto& gap = gaps[i];
    std::string end;
    // A recorded end wins over the recording's end, which in turn wins over the text for a gap
    // still open.
    if (gap.ended_at)
      end = format_event_time(*gap.ended_at);
    else if (recording_ended_at)
      end = format_event_time(*recording_ended_at);
    else
      end = std::string(kGapStillOpen);
    if (i) out.gap_list += "；";
    out.gap_list += fmt::format("{} ～ {}：{}", format_event_time(gap.started_at), end, gap.reason);
    // Past the cut nothing more is shown, so the rest need not be built.
    if (base::text::char_count(out.gap_list) > kGapListChars && i + 1 < gaps.size()) break;
  }
  // Tested again after the loop because the last gap can pass the limit without the early break.
  // At 12,050 characters, the last 50 give way to the marker.
  if (base::text::char_count(out.gap_list) > kGapListChars) {
    out.gap_list = std::string(base::text::take_chars(out.gap_list, kGapListChars));
    out.gap_list += kGapListCut;
  }
  return out;
}

SessionTimes session_times(const model::Recording& recording, const store::ProductSession& session,
                           std::optional<std::string_view> first_event_utc) {
  SessionTimes out;
  out.recording_start = format_event_time(recording.started_at);
  out.monitor_start = format_event_time(session.started_at);
  // Without an event the text stays empty.
  if (first_event_utc) out.first_event = format_event_time(*first_event_utc);
  return out;
}

ExportTexts export_texts(const model::Recording& recording, const store::ProductSession& session,
                         std::optional<std::string_view> first_event_utc,
                         const std::vector<store::ProductCaptureGap>& gaps) {
  auto notes = capture_notes(gaps, recording.ended_at);
  auto times = session_times(recording, session, first_event_utc);
  // Five strings in the order of the fields of `ExportTexts`; a swap would compile unnoticed.
  return {cell_text(notes.notes), cell_text(notes.gap_list), cell_text(times.recording_start),
          cell_text(times.monitor_start), cell_text(times.first_event)};
}

// File names go through the cell-text rule once for each part, so `next` can append them as they
// are.
RowBuilder::RowBuilder(const std::map<std::string, std::string>& part_files) {
  for (const auto& [id, path] : part_files)
    part_names_.emplace(id, cell_text(std::filesystem::path(path).filename().string()));
}

void RowBuilder::end_cell(EventCells& cells, std::size_t index) {
  // The next cell starts after the zero byte, so a cell is one byte shorter than the distance
  // between two starts. A first cell "1" sets `starts_[1]` to 2; a time of 25 bytes then sets
  // `starts_[2]` to 28.
  cells.text_ += '\0';
  cells.starts_[index + 1] = static_cast<std::uint32_t>(cells.text_.size());
}

EventCells RowBuilder::next(const store::ProductEventFields& e) {
  // Must come before `count_` is raised below: zero is the sign that no earlier time is held yet.
  // The events may arrive in any order.
  if (count_ == 0 || e.event_utc < first_event_utc_) first_event_utc_ = e.event_utc;
  // A live presents the same few products again and again; each link is
  // parsed once.
  auto link = links_.find(e.detail_url);
  if (link == links_.end())
    link = links_.emplace(std::string(e.detail_url), cell_text(safe_link(e.detail_url))).first;
  std::string_view file;
  // An absent or unknown part id leaves the file cell empty.
  if (e.recording_part_id) {
    if (auto it = part_names_.find(*e.recording_part_id); it != part_names_.end())
      file = it->second;
  }
  const std::string_view method =
      e.source_method == "PageCurrentPromotion" ? "页面连续确认" : "消息与页面确认";

  EventCells cells;
  std::string& t = cells.text_;
  // Only an estimate that spares regrowth; if it is too low, the string grows as usual.
  t.reserve(64 + e.title.size() + link->second.size() + file.size() + e.product_id.size() +
            e.promotion_id.size() + e.shop_id.size() + method.size() + 3 * 16);
  // The counters are digits and the position starts with one, so only the
  // other cells can look like a formula.
  std::size_t c = 0;
  // Numbers the rows from 1 in the order of the calls. From here on, each cell is closed with
  // `end_cell` even when nothing was written, or the later cells would move into the wrong
  // columns.
  fmt::format_to(std::back_inserter(t), "{}", ++count_);
  end_cell(cells, c++);
  // Marks where this cell begins, so that the rule is applied from here and not to the counter
  // before it.
  const std::size_t time_start = t.size();
  append_event_time(t, e.event_utc);
  // A stored time that is not one is shown as it is, so it goes through
  // the cell-text rule as any outside text.
  make_cell_text(t, time_start);
  end_cell(cells, c++);
  t.append(file);
  end_cell(cells, c++);
  if (e.offset_ms) t += format_offset(*e.offset_ms);
  end_cell(cells, c++);
  append_cell_text(t, e.title);
  end_cell(cells, c++);
  if (e.catalog_index) fmt::format_to(std::back_inserter(t), "{}", *e.catalog_index);
  end_cell(cells, c++);
  fmt::format_to(std::back_inserter(t), "{}", e.occurrence_no);
  end_cell(cells, c++);
  // Already through the cell-text rule when it was cached, so it is appended unchanged.
  t.append(link->second);
  end_cell(cells, c++);
  append_cell_text(t, e.product_id);
  end_cell(cells, c++);
  append_cell_text(t, e.promotion_id);
  end_cell(cells, c++);
  append_cell_text(t, e.shop_id);
  end_cell(cells, c++);
  t.append(method);
  end_cell(cells, c++);
  return cells;
}

std::optional<std::string_view> RowBuilder::first_event_utc() const {
  // Before the first row there is no time to give; later the answer covers only the rows built so
  // far.
  if (count_ == 0) return std::nullopt;
  return first_event_utc_;
}

std::vector<EventCells> build_rows(const std::vector<model::ProductEvent>& events,
                                   const std::map<std::string, std::string>& part_files) {
  RowBuilder builder(part_files);
  for (const auto& e : events) builder.add(store::fields_of(e));
  return builder.take_rows();
}

std::array<std::string_view, kColumns> row_cells(const EventCells& own, const ExportTexts& texts) {
  // The views point into `own` and `texts`, which must both stay alive and unchanged while the row
  // is used.
  std::array<std::string_view, kColumns> out;
  for (std::size_t i = 0; i < kEventColumns; ++i) out[i] = own[i];
  out[12] = texts.notes;
  out[13] = texts.gap_list;
  out[14] = texts.recording_start;
  out[15] = texts.monitor_start;
  out[16] = texts.first_event;
  return out;
}

}  // namespace plumacast::product::exports
