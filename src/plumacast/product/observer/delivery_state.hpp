#pragma once
// The delivery checkpoint of a product-tracking session: the stored State
// (reducer, counters, bookkeeping of the current observer installation), the
// observer loop's in-memory copy of it, and the receipt each drain gets. A
// receipt is built only from what the database holds, so the page never
// forgets entries that were not stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/reducer.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::product::observer {

inline constexpr std::string_view kCheckpointUnreadable = "商品接收检查点无法读取，未清理页面消息";
inline constexpr std::string_view kCheckpointInconsistent = "商品接收检查点不一致，未清理页面消息";

struct Counters {
  std::uint64_t received_messages = 0;
  std::uint64_t duplicate_messages = 0;
  std::uint64_t page_samples = 0;
  std::uint64_t page_changes = 0;
  std::uint64_t saved = 0;
  std::uint64_t rejected = 0;
  std::uint64_t sequence_gaps = 0;
  std::uint64_t source_dropped = 0;
  std::uint64_t ignored_messages = 0;
  std::uint64_t sample_errors = 0;
  std::uint64_t generation_discarded = 0;
  std::uint64_t stopped_entries = 0;

  friend bool operator==(const Counters&, const Counters&) = default;
};

struct State {
  std::uint32_t schema = 1;
  ProductStateReducer reducer;
  Counters counters;
  std::uint64_t last_sequence = 0;
  std::uint64_t catalog_revision = 0;
  std::uint64_t source_dropped = 0;
  std::uint64_t ignored_messages = 0;
  std::uint64_t sample_errors = 0;
  std::string last_page_id;
  std::string last_capture_at;

  // A new generation's state around a new reducer.
  static State fresh(std::string confirmed_promotion_id);
  // Equal in every stored member.
  bool same_stored(const State& other) const;
};

struct DeliveryCache {
  // False until loaded: such a cache never matches the stored row, so the
  // batch commit loads it first.
  bool loaded = false;
  std::optional<std::uint64_t> revision;  // none while the session has no row
  State state;
  std::string probe_id;  // empty while the session has no row
};

// Reads the session's checkpoint row; without one, a fresh state around
// `last_confirmed_promotion_id`.
base::Result<DeliveryCache> load_delivery_state(store::Store& store, std::string_view session_id,
                                                std::string_view last_confirmed_promotion_id);

// The stored form: compact JSON, members in stored order.
base::Result<std::string> write_delivery_state(const State& state);
// Reads a stored form (the JSON reader's text on failure).
base::Result<State> read_delivery_state(std::string_view text);

// {"probe_id":..,"through_sequence":..,"catalog_revision":..}, compact.
std::string write_receipt(const ProductReceipt& receipt);

// What the next drain acknowledges: none before the first stored batch.
std::optional<ProductReceipt> receipt_of(const DeliveryCache& cache);
// The drain script's argument: write_receipt's text, or "null".
std::string receipt_argument(const DeliveryCache& cache);

void write(base::json::Writer& w, const Counters& c);
void write(base::json::Writer& w, const State& s);
base::Status read_into(Counters& out, const base::json::Value& v);

}  // namespace plumacast::product::observer
