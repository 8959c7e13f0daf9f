/*
 * Turns a recording's product events into the contents of a 17-column table. `export_texts` makes
 * the five texts shared by all rows, `build_rows` makes twelve cells for each event, and
 * `row_cells` lays both side by side as views. Text passes through `cell_text` once on the way,
 * before any row is put together. The column order is fixed in three places that must agree: the
 * table of headers, the cell list in `build_rows` and the indices in `row_cells`.
 */
#include "plumacast/product/export_rows.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/product/export_text.hpp"

namespace plumacast::product_export {

// Entries 0 to 11 head the cells from `build_rows`, and 12 to 16 the shared texts placed by
// `row_cells`.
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

// Counted in characters, not bytes. The cut marker is added after the limit is applied, so a
// shortened list is longer than this by the marker.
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
  out.notes = std::string(product::kCaptureGapNotice) + std::string(kPlainNotes);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const auto& gap = gaps[i];
    std::string end;
    if (gap.ended_at)
      end = format_event_time(*gap.ended_at);
    else if (recording_ended_at)
      end = format_event_time(*recording_ended_at);
    else
      end = std::string(kGapStillOpen);
    // The separator goes before every gap but the first, so the list never ends with one.
    if (i) out.gap_list += "；";
    out.gap_list += fmt::format("{} ～ {}：{}", format_event_time(gap.started_at), end, gap.reason);
    // Past the cut nothing more is shown, so the rest need not be built.
    if (text::char_count(out.gap_list) > kGapListChars && i + 1 < gaps.size()) break;
  }
  // Also catches a list that only its last gap made too long. A list of 12,100 characters keeps
  // its first 12,000 and gets the marker; one of exactly 12,000 stays whole.
  if (text::char_count(out.gap_list) > kGapListChars) {
    out.gap_list = std::string(text::take_chars(out.gap_list, kGapListChars));
    out.gap_list += kGapListCut;
  }
  return out;
}

SessionTimes session_times(const model::Recording& recording, const store::ProductSession& session,
                           const std::vector<model::ProductEvent>& events) {
  SessionTimes out;
  out.recording_start = format_event_time(recording.started_at);
  out.monitor_start = format_event_time(session.started_at);
  if (!events.empty()) {
    // The events need not be in time order, as the smallest stored time is searched for. Without
    // events the text stays empty.
    auto first = std::min_element(events.begin(), events.end(), [](const auto& a, const auto& b) {
      return a.event_utc < b.event_utc;
    });
    out.first_event = format_event_time(first->event_utc);
  }
  return out;
}

ExportTexts export_texts(const model::Recording& recording, const store::ProductSession& session,
                         const std::vector<model::ProductEvent>& events,
                         const std::vector<store::ProductCaptureGap>& gaps) {
  auto notes = capture_notes(gaps, recording.ended_at);
  auto times = session_times(recording, session, events);
  // The order must follow the fields of `ExportTexts`: all five are strings, so a swap would still
  // compile.
  return {cell_text(notes.notes), cell_text(notes.gap_list), cell_text(times.recording_start),
          cell_text(times.monitor_start), cell_text(times.first_event)};
}

std::vector<EventCells> build_rows(const std::vector<model::ProductEvent>& events,
                                   const std::map<std::string, std::string>& part_files) {
  std::vector<EventCells> rows;
  rows.reserve(events.size());
  // A live presents the same few products again and again; each link is
  // parsed once.
  std::unordered_map<std::string, std::string> links;
  // Keyed by the raw address, with the finished cell text as value. The returned reference stays
  // valid when the map grows, since its elements do not move.
  auto link = [&](const std::string& url) -> const std::string& {
    auto it = links.find(url);
    if (it == links.end()) it = links.emplace(url, cell_text(safe_link(url))).first;
    return it->second;
  };
  std::size_t number = 0;
  for (const auto& e : events) {
    ++number;
    std::string file;
    // An event without a part, or with a part id missing from the map, gets an empty file cell.
    if (e.recording_part_id) {
      if (auto it = part_files.find(*e.recording_part_id); it != part_files.end())
        file = std::filesystem::path(it->second).filename().string();
    }
    EventCells cells = {
        std::to_string(number),
        format_event_time(e.event_utc),
        std::move(file),
        e.offset_ms ? format_offset(*e.offset_ms) : std::string(),
        e.title,
        e.catalog_index ? std::to_string(*e.catalog_index) : std::string(),
        std::to_string(e.occurrence_no),
        std::string(),
        e.product_id,
        e.promotion_id,
        e.shop_id,
        std::string(e.source_method == "PageCurrentPromotion" ? "页面连续确认" : "消息与页面确认"),
    };
    for (auto& c : cells) c = cell_text(c);
    // Slot 7 was left empty above because the cached link has already been through the cell-text
    // rule and must not pass it twice.
    cells[7] = link(e.detail_url);
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::array<std::string_view, kColumns> row_cells(const EventCells& own, const ExportTexts& texts) {
  // The result only points into `own` and `texts`, so both must outlive it.
  std::array<std::string_view, kColumns> out;
  for (std::size_t i = 0; i < kEventColumns; ++i) out[i] = own[i];
  out[12] = texts.notes;
  out[13] = texts.gap_list;
  out[14] = texts.recording_start;
  out[15] = texts.monitor_start;
  out[16] = texts.first_event;
  return out;
}

}  // namespace plumacast::product_export
