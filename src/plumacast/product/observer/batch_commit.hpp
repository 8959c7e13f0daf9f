#pragma once
// Commits one drained batch of the observer: checks it against the session's
// checkpoint, places its entries on the backend's monotonic clock, feeds them
// to the reducer and stores the confirmed events, the catalogue rows and the
// new checkpoint in one transaction. The cache (and with it the next receipt)
// changes only after that transaction succeeded, so a refused or failed batch
// is simply sent again by the page.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/product/observer/delivery_state.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/reducer.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::product::observer {

inline constexpr std::size_t kMaxBatchEntries = kMaxDrainEntries;
inline constexpr std::size_t kMaxProbeIdBytes = 128;
// Ids and message texts of one entry; longer ones are page trouble and the
// entry is refused, which keeps the stored state far below its limit.
inline constexpr std::size_t kMaxEntryIdBytes = 128;
inline constexpr std::size_t kMaxCapturedAtBytes = 64;
inline constexpr std::size_t kMaxProductUrlBytes = 2048;
inline constexpr std::size_t kCatalogTitleChars = 300;

inline constexpr std::string_view kBatchNotReady = "商品可靠批次未就绪，页面消息未确认";
inline constexpr std::string_view kBatchMalformed = "商品批次格式不正确，未确认页面消息";
inline constexpr std::string_view kSessionMissing = "商品会话不存在";
inline constexpr std::string_view kBatchRegressed = "商品批次序列回退，未确认页面消息";
inline constexpr std::string_view kBatchOutOfOrder = "商品批次顺序不正确，未确认页面消息";
inline constexpr std::string_view kBatchTailMissing = "商品批次缺少末尾数据，未确认页面消息";
inline constexpr std::string_view kProductUnidentified = "商品唯一 ID 或标题为空";
inline constexpr std::string_view kRetryIncomplete = "商品重传批次尚未完整，保留等待重传状态";

struct DeliveryOutcome {
  std::vector<model::ProductEvent> events;
  std::string statistics_json;
  std::string gap_started_at;
  std::uint64_t first_event_number = 0;
  bool uncertain = false;
  bool recovered = false;
  bool evidence_lost = false;
  bool capturing = false;
};

// The caller holds the store mutex for the whole call. `received_at` is the
// wall-clock time the drain's answer arrived, `receipt_monotonic_ns` the
// backend monotonic reading at that moment; `stop_cutoff_ns` is read only
// when `stop_requested`.
base::Result<DeliveryOutcome> commit_observer_batch(
    DeliveryCache& cache, store::Store& store, std::string_view recording_id,
    std::string_view session_id, const BrowserDrain& drain, std::uint64_t receipt_monotonic_ns,
    std::chrono::system_clock::time_point received_at, bool stop_requested,
    std::uint64_t stop_cutoff_ns);

struct EventRow {
  model::ProductEvent event;
  store::ProductCatalogRow catalog;
};

base::Result<EventRow> build_event_row(store::Store& store, std::string_view recording_id,
                                       std::string_view session_id,
                                       const ProductSwitch& product_switch,
                                       std::uint32_t occurrence_no);

// None for a product without a usable id.
std::optional<store::ProductCatalogRow> catalog_row(std::string_view session_id,
                                                    const BrowserProduct& product,
                                                    std::string_view seen_at);

// An absolute http(s) address in its normalised form, else "".
std::string safe_product_url(std::string_view text);

// The product of an eligible sample when it is usable, unchanged.
std::optional<BrowserProduct> accept_identified_record(const std::optional<BrowserProduct>& product,
                                                       bool eligible);

// The statistics object of the outcome, compact, keys in their fixed order.
std::string statistics_json(const State& state);

// Page-clock milliseconds as nanoseconds: truncated, 0 for negative or NaN,
// saturated at the top.
std::uint64_t page_ns(double performance_ms);

}  // namespace plumacast::product::observer
