/*
 * Decides when the confirmed product changes, from shopping messages and from what the page shows.
 * accept_message queues candidates; observe_page ages them, tracks the current run of sightings of
 * one product and returns a switch once a candidate has matched for long enough or the page run
 * alone suffices. The rest turns this state into JSON and back; the remembered message ids are not
 * written.
 */
#include "plumacast/product/observer/reducer.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace plumacast::product::observer {

namespace {

using base::json::Field;
using base::json::Shape;
using base::json::Value;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps to 0 when the times run backwards: since(5, 9) is 0, where a plain subtraction would wrap
// to a huge age and expire candidates.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// Saturates instead of wrapping: a counter at kMaxU64 - 1 bumped by 3 stops at kMaxU64.
void bump(std::uint64_t& counter, std::uint64_t by = 1) {
  counter = counter > kMaxU64 - by ? kMaxU64 : counter + by;
}

const base::json::Shape<PendingCandidate>& candidate_shape() {
  using C = PendingCandidate;
  static const base::json::Shape<C> shape{
      "PendingCandidate",
      {
          base::json::required("message", &C::message),
          base::json::required("event_monotonic_ns", &C::event_monotonic_ns),
          base::json::required("first_seen_ns", &C::first_seen_ns),
          base::json::required("last_match_ns", &C::last_match_ns),
          base::json::required("match_count", &C::match_count),
      }};
  return shape;
}

const base::json::Shape<PendingPage>& page_shape() {
  using P = PendingPage;
  static const base::json::Shape<P> shape{
      "PendingPage",
      {
          base::json::required("promotion_id", &P::promotion_id),
          base::json::required("first_seen_ns", &P::first_seen_ns),
          base::json::required("last_seen_ns", &P::last_seen_ns),
          base::json::required("received_at", &P::received_at),
          base::json::required("observations", &P::observations),
          base::json::required("event_monotonic_ns", &P::event_monotonic_ns),
      }};
  return shape;
}

base::json::Field<ProductStateReducer> counter(std::string_view key,
                                               std::uint64_t ProductStateReducer::*member) {
  return base::json::defaulted(key, member, [] { return std::uint64_t{0}; });
}

const base::json::Shape<ProductStateReducer>& reducer_shape() {
  using R = ProductStateReducer;
  static const base::json::Shape<R> shape{
      "ProductStateReducer",
      {
          base::json::required("confirmed_promotion_id", &R::confirmed_promotion_id),
          {"pending",
           [](R& r, const Value& v) -> base::Status {
             // Read into a vector first, so an item that fails leaves r.pending untouched.
             std::vector<PendingCandidate> items;
             if (auto st = base::json::read_into(items, v); !st) return st;
             r.pending.assign(std::make_move_iterator(items.begin()),
                              std::make_move_iterator(items.end()));
             return {};
           },
           {}},
          base::json::optional("page", &R::page),
          base::json::required("degraded", &R::degraded),
          counter("expired_candidates", &R::expired_candidates),
          counter("pending_overflow", &R::pending_overflow),
          counter("page_gap_resets", &R::page_gap_resets),
      }};
  return shape;
}

// Assigns `out` only after the whole record was read, so a failure leaves it unchanged.
template <class T>
base::Status read_as(T& out, const Value& v, const base::json::Shape<T>& shape) {
  auto r = base::json::read_record(v, shape);
  if (!r) return base::fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace

ProductStateReducer ProductStateReducer::new_reducer(std::string confirmed_promotion_id) {
  ProductStateReducer r;
  r.confirmed_promotion_id = std::move(confirmed_promotion_id);
  return r;
}

// Drops all unconfirmed evidence but keeps the confirmed product and the counters. Until
// accept_message queues a new candidate, observe_page confirms nothing.
void ProductStateReducer::degrade() {
  degraded = true;
  pending.clear();
  page.reset();
}

// Returns false for an id still remembered. The deque holds the order and the set answers lookups;
// both must hold the same ids. Once an id is pushed out by newer ones, it counts as new again.
bool ProductStateReducer::remember_msg_id(const std::string& msg_id) {
  if (seen_set_.contains(msg_id)) return false;
  seen_order_.push_back(msg_id);
  seen_set_.insert(msg_id);
  while (seen_order_.size() > kSeenMsgIdLimit) {
    seen_set_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

// True means the message counted as evidence, even if it queued nothing; false means no evidence
// or a repeated id. The evidence check comes first so that other messages take no place among the
// remembered ids. Messages with an empty id skip the duplicate check.
bool ProductStateReducer::accept_message(BrowserMessage message, std::uint64_t event_monotonic_ns,
                                         std::uint64_t first_seen_ns) {
  if (!is_shopping_evidence(message)) return false;
  if (!message.msg_id.empty() && !remember_msg_id(message.msg_id)) return false;
  if (message.promotion_id == confirmed_promotion_id) return true;
  // An older candidate for the same product is replaced at the back with new times and no matches:
  // with A, B pending, another A gives B, A.
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->message.promotion_id != message.promotion_id) continue;
    // The newest candidate keeps its times, so expiry counts from the first
    // message of a burst.
    if (std::next(it) == pending.end()) return true;
    pending.erase(it);
    break;
  }
  pending.push_back(PendingCandidate{std::move(message), event_monotonic_ns, first_seen_ns, 0, 0});
  while (pending.size() > kPendingLimit) {
    pending.pop_front();
    bump(pending_overflow);
  }
  degraded = false;
  return true;
}

// Takes one page sample and returns a switch if it confirms a new product. `page_ns` must be on
// the same clock as the candidates' first_seen_ns, since expiry subtracts them. Expiry runs first,
// so it also happens for empty samples and while degraded.
std::optional<ProductSwitch> ProductStateReducer::observe_page(
    std::optional<BrowserProduct> product, std::uint64_t page_ns, std::uint64_t event_monotonic_ns,
    std::string received_at) {
  std::uint64_t expired = 0;
  std::erase_if(pending, [&](const PendingCandidate& c) {
    const bool gone = since(page_ns, c.first_seen_ns) > kCandidateLifetimeNs;
    if (gone) ++expired;
    return gone;
  });
  bump(expired_candidates, expired);

  // A sample without a usable product breaks both kinds of proof: the page run ends, and
  // candidates need a new first match.
  if (!product || !is_usable_product(*product)) {
    page.reset();
    for (auto& c : pending) c.match_count = 0;
    return std::nullopt;
  }
  // Leaves before a page run can start, so the page alone cannot confirm a product while degraded.
  if (degraded) return std::nullopt;

  const std::string& id = product->promotion_id;
  bool extends = false;
  if (page) {
    // A long gap is counted even if the product changed as well; either one starts a new run at 1
    // observation.
    const std::uint64_t gap = since(page_ns, page->last_seen_ns);
    if (gap > kPageGapLimitNs) bump(page_gap_resets);
    if (page->promotion_id == id && gap <= kPageGapLimitNs) {
      extends = true;
      // A sample no later than the last one keeps the run but adds no observation, so repeats
      // cannot inflate the count.
      if (page_ns > page->last_seen_ns) {
        if (page->observations < std::numeric_limits<std::uint32_t>::max()) ++page->observations;
        page->last_seen_ns = page_ns;
      }
    }
  }
  if (!extends) page = PendingPage{id, page_ns, page_ns, received_at, 1, event_monotonic_ns};

  std::optional<std::size_t> qualified;
  // last_match_ns stays at the first match of an unbroken series, so the wait counts from there:
  // after a first match at 1000, a sample qualifies from 1000 + kMessageConfirmNs on. Another
  // product on the page resets the series.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto& c = pending[i];
    if (c.message.promotion_id != id) {
      c.match_count = 0;
    } else if (c.match_count == 0) {
      c.match_count = 1;
      c.last_match_ns = page_ns;
    } else if (since(page_ns, c.last_match_ns) >= kMessageConfirmNs) {
      qualified = i;
    }
  }

  // Must follow the loop: seeing the confirmed product still has to reset the other candidates'
  // matches.
  if (id == confirmed_promotion_id) return std::nullopt;

  if (qualified) {
    PendingCandidate c = std::move(pending[*qualified]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*qualified));
    // `id` refers into `product`, so it is copied before the product is moved out below.
    confirmed_promotion_id = id;
    return ProductSwitch{std::move(*product), std::move(c.message), c.event_monotonic_ns};
  }
  // Both limits must hold: many samples in a short time are not enough, nor are a few spread over
  // a long one.
  if (page->observations >= kPageOnlyObservations &&
      since(page_ns, page->first_seen_ns) >= kPageOnlyConfirmNs) {
    confirmed_promotion_id = id;
    // No message backs this switch, so one is built. Its times come from the run's first sighting,
    // not from the sample that completed the proof.
    BrowserMessage built;
    built.received_at = page->received_at;
    built.performance_ms = 0.0;
    built.method = std::string(kPageOnlyMethod);
    built.msg_type = 2;
    built.promotion_id = id;
    const std::uint64_t at = page->event_monotonic_ns;
    return ProductSwitch{std::move(*product), std::move(built), at};
  }
  return std::nullopt;
}

// Compares the fields that write() stores. Remembered message ids are left out, so a message that
// only adds an id does not count as a change. A new stored field belongs here, in write() and in
// reducer_shape().
bool ProductStateReducer::same_stored(const ProductStateReducer& o) const {
  return confirmed_promotion_id == o.confirmed_promotion_id && pending == o.pending &&
         page == o.page && degraded == o.degraded && expired_candidates == o.expired_candidates &&
         pending_overflow == o.pending_overflow && page_gap_resets == o.page_gap_resets;
}

void write(base::json::Writer& w, const PendingCandidate& c) {
  w.begin_object();
  w.key("message");
  write(w, c.message);
  w.member("event_monotonic_ns", c.event_monotonic_ns);
  w.member("first_seen_ns", c.first_seen_ns);
  w.member("last_match_ns", c.last_match_ns);
  w.member("match_count", c.match_count);
  w.end_object();
}

void write(base::json::Writer& w, const PendingPage& p) {
  w.begin_object();
  w.member("promotion_id", p.promotion_id);
  w.member("first_seen_ns", p.first_seen_ns);
  w.member("last_seen_ns", p.last_seen_ns);
  w.member("received_at", p.received_at);
  w.member("observations", p.observations);
  w.member("event_monotonic_ns", p.event_monotonic_ns);
  w.end_object();
}

void write(base::json::Writer& w, const ProductStateReducer& r) {
  w.begin_object();
  w.member("confirmed_promotion_id", r.confirmed_promotion_id);
  w.key("pending");
  w.begin_array();
  for (const auto& c : r.pending) write(w, c);
  w.end_array();
  w.key("page");
  if (r.page) {
    write(w, *r.page);
  } else {
    // Writes null rather than leaving the key out, so the page always has its slot.
    w.null();
  }
  w.member("degraded", r.degraded);
  w.member("expired_candidates", r.expired_candidates);
  w.member("pending_overflow", r.pending_overflow);
  w.member("page_gap_resets", r.page_gap_resets);
  w.end_object();
}

base::Status read_into(PendingCandidate& out, const Value& v) {
  return read_as(out, v, candidate_shape());
}

base::Status read_into(PendingPage& out, const Value& v) {
  return read_as(out, v, page_shape());
}

base::Status read_into(ProductStateReducer& out, const Value& v) {
  // In the array form the page run's slot must be there (null for none);
  // only the three counters may be left off.
  if (v.is_array() && v.size() < 4) {
    return base::fail(
        base::json::invalid_length(v.size(), "struct ProductStateReducer with 7 elements"));
  }
  return read_as(out, v, reducer_shape());
}

}  // namespace plumacast::product::observer
