#pragma once
// The content of a product-event export: the five texts repeated in every
// row, and the cells of each event. The repeated texts are kept once, not
// copied into each row, so that a long gap list does not grow with the
// number of events.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plumacast/model/product_labels.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product::exports {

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
// Texts 3 to 5; `first_event_utc` is the earliest stored event time, if
// there are events.
SessionTimes session_times(const model::Recording& recording, const store::ProductSession& session,
                           std::optional<std::string_view> first_event_utc);

ExportTexts export_texts(const model::Recording& recording, const store::ProductSession& session,
                         std::optional<std::string_view> first_event_utc,
                         const std::vector<store::ProductCaptureGap>& gaps);

// The first twelve cells of one event, through the cell-text rule. They
// share one buffer (one allocation per row, not one per cell), each cell
// followed by a NUL, so a cell is also a C string.
class EventCells {
 public:
  std::string_view operator[](std::size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
  }

 private:
  friend class RowBuilder;
  std::string text_;
  std::array<std::uint32_t, kEventColumns + 1> starts_{};
};

// The rows of an export, one event at a time in the stored order, with the
// earliest event time. What repeats from row to row (a part's file name, a
// product's link) is worked out once.
class RowBuilder {
 public:
  // `part_files` maps a part id to its file path.
  explicit RowBuilder(const std::map<std::string, std::string>& part_files);

  void add(const store::ProductEventFields& event) { rows_.push_back(next(event)); }
  // The row of the next event, counted but not kept, for a caller that
  // keeps the rows itself.
  EventCells next(const store::ProductEventFields& event);

  std::size_t size() const { return count_; }
  // The smallest event time seen (by text), the first of equal ones.
  std::optional<std::string_view> first_event_utc() const;
  std::vector<EventCells> take_rows() { return std::move(rows_); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  // Ends the cell that `cells.text_` holds last.
  static void end_cell(EventCells& cells, std::size_t index);

  TextMap part_names_;
  TextMap links_;
  std::vector<EventCells> rows_;
  std::size_t count_ = 0;
  std::string first_event_utc_;
};

// One row per event; `part_files` maps a part id to its file path.
std::vector<EventCells> build_rows(const std::vector<model::ProductEvent>& events,
                                   const std::map<std::string, std::string>& part_files);

// All 17 cells of a row: its own twelve and the five shared texts.
std::array<std::string_view, kColumns> row_cells(const EventCells& own, const ExportTexts& texts);

}  // namespace plumacast::product::exports
