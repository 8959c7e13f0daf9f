#pragma once
// Turns the observer's evidence into confirmed product switches. A shopping
// message becomes a switch only when page samples show its promotion for
// 150 ms; the page alone becomes one after showing one promotion steadily
// for 1 s and 3 samples. A plain value: no input or output, no failures.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/product/observer/drain.hpp"

namespace plumacast::product::observer {

inline constexpr std::size_t kSeenMsgIdLimit = 500;
inline constexpr std::size_t kPendingLimit = 128;
inline constexpr std::uint64_t kCandidateLifetimeNs = 15'000'000'000;
inline constexpr std::uint64_t kPageGapLimitNs = 8'000'000'000;
inline constexpr std::uint64_t kMessageConfirmNs = 150'000'000;
inline constexpr std::uint64_t kPageOnlyConfirmNs = 1'000'000'000;
inline constexpr std::uint32_t kPageOnlyObservations = 3;

inline constexpr std::string_view kPageOnlyMethod = "PageCurrentPromotion";
inline constexpr std::string_view kShoppingMethod = "WebcastLiveShoppingMessage";

struct PendingCandidate {
  BrowserMessage message;
  std::uint64_t event_monotonic_ns = 0;
  std::uint64_t first_seen_ns = 0;
  std::uint64_t last_match_ns = 0;
  std::uint8_t match_count = 0;

  friend bool operator==(const PendingCandidate&, const PendingCandidate&) = default;
};

struct PendingPage {
  std::string promotion_id;
  std::uint64_t first_seen_ns = 0;
  std::uint64_t last_seen_ns = 0;
  std::string received_at;
  std::uint32_t observations = 0;
  std::uint64_t event_monotonic_ns = 0;

  friend bool operator==(const PendingPage&, const PendingPage&) = default;
};

struct ProductSwitch {
  BrowserProduct product;
  BrowserMessage message;
  std::uint64_t event_monotonic_ns = 0;

  friend bool operator==(const ProductSwitch&, const ProductSwitch&) = default;
};

class ProductStateReducer {
 public:
  ProductStateReducer() = default;
  static ProductStateReducer new_reducer(std::string confirmed_promotion_id);

  // Evidence stream broken: candidates and page run go, counters stay.
  void degrade();
  bool accept_message(BrowserMessage message, std::uint64_t event_monotonic_ns,
                      std::uint64_t first_seen_ns);
  std::optional<ProductSwitch> observe_page(std::optional<BrowserProduct> product,
                                            std::uint64_t page_ns, std::uint64_t event_monotonic_ns,
                                            std::string received_at);

  // The stored members, in stored order.
  std::string confirmed_promotion_id;
  std::deque<PendingCandidate> pending;
  std::optional<PendingPage> page;
  bool degraded = false;
  std::uint64_t expired_candidates = 0;
  std::uint64_t pending_overflow = 0;
  std::uint64_t page_gap_resets = 0;

  // Not stored: accepted msg_id texts, oldest first, with a set for lookup.
  const std::deque<std::string>& seen_msg_ids() const { return seen_order_; }

  // Equal in the seven stored members.
  bool same_stored(const ProductStateReducer& other) const;

 private:
  bool remember_msg_id(const std::string& msg_id);

  std::deque<std::string> seen_order_;
  std::unordered_set<std::string> seen_set_;
};

void write(base::json::Writer& w, const PendingCandidate& c);
void write(base::json::Writer& w, const PendingPage& p);
void write(base::json::Writer& w, const ProductStateReducer& r);

base::Status read_into(PendingCandidate& out, const base::json::Value& v);
base::Status read_into(PendingPage& out, const base::json::Value& v);
base::Status read_into(ProductStateReducer& out, const base::json::Value& v);

}  // namespace plumacast::product::observer
