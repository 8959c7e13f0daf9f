#pragma once
// The content of a product-event export: the five texts repeated in every
// row, and the cells of each event. The repeated texts are kept once, not
// copied into each row, so that a long gap list does not grow with the
// number of events.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/model/product_labels.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product_export {

inline constexpr std::size_t kColumns = 17;
inline constexpr std::size_t kEventColumns = 12;

struct Column {
  std::string_view header;
  double width;
};
extern const std::array<Column, kColumns> kEventTable;

inline constexpr std::string_view kPlainNotes =
    "仅记录确认到的讲解商品切换，不等于购物车商品总数或口头提及次数；讲解时间为对应视频文件内的位"
    "置，换文件后重新计时。";
inline constexpr std::string_view kTimeNote =
    "录像和商品监控分别启动；首条商品记录时间不等于录像开始时间。未启动或未确认采集的时段，不能自动"
    "补"
    "回商品。";

// The five export texts, each already through the cell-text rule.
struct ExportTexts {
  std::string notes;
  std::string gap_list;
  std::string recording_start;
  std::string monitor_start;
  std::string first_event;
};

struct CaptureNotes {
  std::string notes;
  std::string gap_list;
};
// Texts 1 and 2. An open gap ends at the recording's end, or is still
// unrecovered while the recording runs.
CaptureNotes capture_notes(const std::vector<store::ProductCaptureGap>& gaps,
                           const std::optional<std::string>& recording_ended_at);

struct SessionTimes {
  std::string recording_start;
  std::string monitor_start;
  std::string first_event;
};
// Texts 3 to 5.
SessionTimes session_times(const model::Recording& recording, const store::ProductSession& session,
                           const std::vector<model::ProductEvent>& events);

ExportTexts export_texts(const model::Recording& recording, const store::ProductSession& session,
                         const std::vector<model::ProductEvent>& events,
                         const std::vector<store::ProductCaptureGap>& gaps);

// The first twelve cells of one event, through the cell-text rule.
using EventCells = std::array<std::string, kEventColumns>;

// One row per event; `part_files` maps a part id to its file path.
std::vector<EventCells> build_rows(const std::vector<model::ProductEvent>& events,
                                   const std::map<std::string, std::string>& part_files);

// All 17 cells of a row: its own twelve and the five shared texts.
std::array<std::string_view, kColumns> row_cells(const EventCells& own, const ExportTexts& texts);

}  // namespace plumacast::product_export
