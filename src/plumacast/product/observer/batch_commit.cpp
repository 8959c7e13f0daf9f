/*
 * Turns one drain of an observer page into confirmed product events and a new delivery checkpoint.
 * The cache is first matched with the stored checkpoint, then a working copy of its state takes in
 * the entries in sequence order, the reducer reports product switches, and these become event and
 * catalog rows. Rows and checkpoint are committed together, and the cache moves to the working
 * copy after that, so a batch refused earlier leaves the checkpoint as it was and can be delivered
 * again. Page times are carried onto the backend's monotonic clock on the way, and the outcome
 * tells how far the batch can be relied on.
 */
#include "plumacast/product/observer/batch_commit.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"

namespace plumacast::product::observer {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Longest age, 10 s, at which a drain's own capture time is still used to correct the clock in
// clock_base.
constexpr std::int64_t kMaxLatencyMs = 10'000;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// Stops at 0: sub_sat(5, 8) gives 0, where plain unsigned subtraction would wrap to an enormous
// time span.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

void bump(std::uint64_t& counter, std::uint64_t by = 1) {
  counter = add_sat(counter, by);
}

bool is_rfc3339(std::string_view text) {
  return base::timefmt::parse_rfc3339(text).has_value();
}

// Milliseconds from `earlier` to `later`, rounded toward zero.
std::int64_t millis_between(const base::timefmt::Instant& earlier,
                            std::chrono::system_clock::time_point later) {
  const auto later_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  // Floating point, since seconds times 1e9 can overflow a 64-bit integer for dates far from the
  // epoch.
  const long double earlier_ns =
      static_cast<long double>(earlier.seconds) * 1e9L + static_cast<long double>(earlier.nanos);
  const long double diff_ms = (static_cast<long double>(later_ns) - earlier_ns) / 1e6L;
  // The limits must be tested before the cast: converting a floating value outside the integer's
  // range is undefined.
  if (diff_ms > 1e15L) return std::numeric_limits<std::int64_t>::max();
  if (diff_ms < -1e15L) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(diff_ms);  // truncates toward zero
}

// The page clock's origin on the backend clock.
std::uint64_t clock_base(const BrowserDrain& drain, std::uint64_t receipt_monotonic_ns,
                         std::chrono::system_clock::time_point received_at) {
  std::uint64_t page_offset = page_ns(drain.performance_ms);
  if (auto captured = base::timefmt::parse_rfc3339(drain.captured_at)) {
    const std::int64_t latency = millis_between(*captured, received_at);
    // A negative age or one over 10 s says the page's wall clock and this one disagree, so the
    // drain then counts as captured at its receipt.
    if (latency >= 0 && latency <= kMaxLatencyMs) {
      page_offset = add_sat(page_offset, static_cast<std::uint64_t>(latency) * 1'000'000u);
    }
  }
  // Example: a drain at page time 5000 ms, captured 200 ms before a receipt at 100 s, gives an
  // offset of 5.2 s and a base of 94.8 s. An entry at page time 4000 ms then falls at 98.8 s.
  return sub_sat(receipt_monotonic_ns, page_offset);
}

bool too_long(std::string_view text, std::size_t max = kMaxEntryIdBytes) {
  return text.size() > max;
}

// Ids and texts too long for any real page: refused before they can bloat the
// stored state.
bool entry_oversized(const Entry& e) {
  if (too_long(e.room_id) || too_long(e.captured_at, kMaxCapturedAtBytes)) return true;
  if (e.product && (too_long(e.product->promotion_id) || too_long(e.product->product_id) ||
                    too_long(e.product->shop_id))) {
    return true;
  }
  if (e.message) {
    const auto& m = *e.message;
    if (too_long(m.received_at) || too_long(m.method) || too_long(m.promotion_id) ||
        too_long(m.room_id) || too_long(m.msg_id)) {
      return true;
    }
  }
  return false;
}

// An empty id means unknown and conflicts with nothing; two known ids must agree.
bool differ_nonempty(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && a != b;
}

// True when the product on the page is the confirmed one and its run of page samples is numerous
// enough, long enough and recent enough. It goes by the same promotion id in the drain, the
// reducer's confirmation and the page run.
bool is_capturing(const BrowserDrain& drain, const ProductStateReducer& r) {
  if (!drain.is_capturing_product() || !drain.current) return false;
  const auto& current = *drain.current;
  if (!is_usable_product(current) || current.promotion_id != r.confirmed_promotion_id) {
    return false;
  }
  if (!r.page || r.page->promotion_id != current.promotion_id) return false;
  // These three times are on the page's own clock, so no conversion error enters the comparison.
  return r.page->observations >= kPageOnlyObservations &&
         sub_sat(r.page->last_seen_ns, r.page->first_seen_ns) >= kPageOnlyConfirmNs &&
         sub_sat(page_ns(drain.performance_ms), r.page->last_seen_ns) <= kPageGapLimitNs;
}

}  // namespace

// Whole nanoseconds of a page time, cut toward zero: 1.5 ms gives 1500000. NaN and negative values
// give 0.
std::uint64_t page_ns(double performance_ms) {
  const double ns = std::trunc(performance_ms * 1'000'000.0);
  if (std::isnan(ns) || ns <= 0.0) return 0;
  // The bound is 2^64, the first value that does not fit; casting it or a larger one would be
  // undefined, so it is capped here.
  if (ns >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(ns);
}

// Gives the normalised address, or an empty string for text that is too long, does not parse or
// uses a scheme other than http or https, such as "data:". The rows are still written with the
// empty value.
std::string safe_product_url(std::string_view text) {
  if (text.size() > kMaxProductUrlBytes) return {};
  auto parsed = resolve::url::Url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return {};
  std::string out = parsed->serialize();
  // Measured again because serialising can lengthen a text, for instance by percent-encoding.
  if (out.size() > kMaxProductUrlBytes) return {};
  return out;
}

std::optional<BrowserProduct> accept_identified_record(const std::optional<BrowserProduct>& product,
                                                       bool eligible) {
  if (!product || !eligible || !is_usable_product(*product)) return std::nullopt;
  return product;
}

std::optional<store::ProductCatalogRow> catalog_row(std::string_view session_id,
                                                    const BrowserProduct& p,
                                                    std::string_view seen_at) {
  // A product without a promotion id, or with "0", gets no row. For the drain's catalog that
  // merely skips it, while build_event_row turns it into an error that refuses the batch.
  if (p.promotion_id.empty() || p.promotion_id == "0") return std::nullopt;
  // Ids no real page carries (the entries refuse them too) stay out of the
  // database.
  if (too_long(p.promotion_id) || too_long(p.product_id) || too_long(p.shop_id)) {
    return std::nullopt;
  }
  store::ProductCatalogRow row;
  row.monitor_session_id = std::string(session_id);
  row.promotion_id = p.promotion_id;
  row.product_id = p.product_id;
  row.shop_id = p.shop_id;
  // Trimmed before it is cut, so surrounding blanks do not use up the title's allowance.
  row.title = std::string(base::text::take_chars(base::text::trim(p.title), kCatalogTitleChars));
  row.cover_url = safe_product_url(p.cover_url);
  row.detail_url = safe_product_url(p.detail_url);
  row.catalog_index = p.catalog_index;
  row.first_seen_at = std::string(seen_at);
  row.last_seen_at = std::string(seen_at);
  return row;
}

base::Result<EventRow> build_event_row(store::Store& store, std::string_view recording_id,
                                       std::string_view session_id, const ProductSwitch& sw,
                                       std::uint32_t occurrence_no) {
  const std::string built_at = base::timefmt::now_rfc3339();
  // Doubles as the check of the product's ids and runs before the store is asked for a part.
  auto catalog = catalog_row(session_id, sw.product, built_at);
  if (!catalog) return base::fail(std::string(kProductUnidentified));
  auto part = store::find_part_at(store, recording_id, sw.event_monotonic_ns);
  if (!part) return base::fail(std::move(part.error()));

  model::ProductEvent e;
  e.id = base::ids::new_uuid_v4();
  e.monitor_session_id = std::string(session_id);
  e.recording_id = std::string(recording_id);
  // A switch at a moment no recording part covers is still an event; its part id and offset then
  // keep their defaults.
  if (*part) {
    e.recording_part_id = (*part)->part_id;
    e.offset_ms = (*part)->offset_ms;
  }
  e.promotion_id = sw.product.promotion_id;
  e.product_id = sw.product.product_id;
  e.shop_id = sw.product.shop_id;
  // The event takes the title as the switch carries it; the trimmed and shortened form belongs to
  // the catalog row.
  e.title = sw.product.title;
  e.cover_url = safe_product_url(sw.product.cover_url);
  e.detail_url = safe_product_url(sw.product.detail_url);
  e.catalog_index = sw.product.catalog_index;
  e.occurrence_no = occurrence_no;
  // Readers treat event_utc as a time, so a page text that is none is not
  // taken over.
  e.event_utc = is_rfc3339(sw.message.received_at) ? sw.message.received_at : built_at;
  e.event_monotonic_ns = sw.event_monotonic_ns;
  e.source_msg_id = sw.message.msg_id;
  e.source_method = sw.message.method;
  e.observer_version = std::string(kObserverVersion);
  // Lower when page samples alone confirmed the switch, higher when it carries a live message.
  e.confidence = sw.message.method == kPageOnlyMethod ? 0.82 : 0.92;
  e.created_at = built_at;
  return EventRow{std::move(e), std::move(*catalog)};
}

std::string statistics_json(const State& s) {
  const auto& c = s.counters;
  const auto& r = s.reducer;
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.member("received_messages", c.received_messages);
  w.member("page_samples", c.page_samples);
  w.member("duplicate_messages", c.duplicate_messages);
  w.member("page_changes", c.page_changes);
  w.member("saved", c.saved);
  // The present length of the queue, so unlike a running count it can fall again.
  w.member("pending", static_cast<std::uint64_t>(r.pending.size()));
  w.member("expired", r.expired_candidates);
  w.member("rejected", c.rejected);
  w.member("source_dropped", c.source_dropped);
  w.member("sequence_gaps", c.sequence_gaps);
  w.member("sample_errors", c.sample_errors);
  w.member("pending_overflow", r.pending_overflow);
  w.member("page_gap_resets", r.page_gap_resets);
  w.member("ignored_messages", c.ignored_messages);
  w.member("generation_discarded", c.generation_discarded);
  w.member("stopped_entries", c.stopped_entries);
  w.member("last_sequence", s.last_sequence);
  w.end_object();
  return out;
}

namespace {

// A batch of a well-formed drain.
base::Status check_drain_shape(const BrowserDrain& drain) {
  if (!drain.delivery) return base::fail(std::string(kBatchNotReady));
  const Batch& batch = *drain.delivery;
  // Entry times are later compared with performance_ms. A comparison with NaN is false, so a NaN
  // let through here would switch off the check against times beyond the drain.
  if (drain.probe_id.empty() || drain.probe_id.size() > kMaxProbeIdBytes ||
      batch.entries.size() > kMaxBatchEntries || !std::isfinite(drain.performance_ms) ||
      drain.performance_ms < 0.0) {
    return base::fail(std::string(kBatchMalformed));
  }
  return {};
}

// The cache must match the stored checkpoint; a stale one is read again.
base::Status ensure_cache_current(DeliveryCache& cache, store::Store& store,
                                  std::string_view recording_id, std::string_view session_id) {
  auto row = store::get_delivery_checkpoint(store, session_id);
  if (!row) return base::fail(std::move(row.error()));
  // Current means that neither side has a checkpoint yet, or that both hold the same revision. In
  // other cases the cache is replaced by what the store holds.
  const bool current =
      cache.loaded && ((!*row && !cache.revision) || (*row && cache.revision == (*row)->revision));
  if (current) return {};
  auto session = store::find_product_session(store, recording_id);
  if (!session) return base::fail(std::move(session.error()));
  if (!*session) return base::fail(std::string(kSessionMissing));
  auto loaded = load_delivery_state(store, session_id, (*session)->last_confirmed_promotion_id);
  if (!loaded) return base::fail(std::move(loaded.error()));
  cache = std::move(*loaded);
  return {};
}

// A new observer installation starts from a fresh reducer, so page times
// of two generations never meet. Says whether evidence was thrown away.
base::Result<bool> start_generation(State& working, store::Store& store,
                                    std::string_view recording_id) {
  auto session = store::find_product_session(store, recording_id);
  if (!session) return base::fail(std::move(session.error()));
  if (!*session) return base::fail(std::string(kSessionMissing));
  const auto& old = working.reducer;
  // Waiting candidates count as evidence, and so does a page run for a product that is not the
  // confirmed one yet. A run of the confirmed product proves nothing new, so losing it is not
  // reported.
  const bool discarded =
      !old.pending.empty() || (old.page && old.page->promotion_id != old.confirmed_promotion_id);
  // Statistics cover the whole session, so the counters are carried over the reset, with the
  // dropped candidates added.
  Counters kept = working.counters;
  bump(kept.generation_discarded, old.pending.size());
  // The confirmed product is taken from the stored session, not from the reducer being thrown
  // away.
  working = State::fresh((*session)->last_confirmed_promotion_id);
  working.counters = kept;
  return discarded;
}

// Feeds the batch's new entries to the reducer in order, counting what is
// rejected, and collects the product switches they confirm.
base::Result<std::vector<ProductSwitch>> reduce_entries(State& working, const BrowserDrain& drain,
                                                        std::uint64_t base, bool stop_requested,
                                                        std::uint64_t stop_cutoff_ns) {
  const Batch& batch = *drain.delivery;
  auto& counters = working.counters;
  auto& reducer = working.reducer;
  std::vector<ProductSwitch> switches;
  std::uint64_t previous_in_batch = 0;
  std::uint64_t expected = working.last_sequence;
  // Below zero, so a first entry at page time 0 is accepted.
  double previous_page_ms = -1.0;
  for (const Entry& entry : batch.entries) {
    // Sequences must rise strictly and stay within the batch's stated end. A breach refuses the
    // whole batch, because the order of the evidence is then unknown.
    if (entry.sequence <= previous_in_batch || entry.sequence > batch.through_sequence) {
      return base::fail(std::string(kBatchOutOfOrder));
    }
    previous_in_batch = entry.sequence;
    // Already taken in by an earlier delivery. With last_sequence 10 and a batch of 8 to 12,
    // entries 8 to 10 are passed over and 11 and 12 handled, so a repeated delivery does not count
    // twice.
    if (entry.sequence <= working.last_sequence) continue;
    // If 11 were missing there, 12 would differ from 10 + 1 and be counted as one gap, however
    // many entries are absent.
    if (entry.sequence != expected + 1) {
      bump(counters.sequence_gaps);
      reducer.degrade();
    }
    // Moved on before the entry is judged, so a rejected entry is not counted as a gap as well.
    expected = entry.sequence;
    if (entry.unreadable) {
      bump(counters.rejected);
      reducer.degrade();
      continue;
    }

    const double ms = entry.performance_ms;
    // Page times may not run backwards or lie after the drain that carries them. A rejected time
    // is not remembered, so one wild value does not make the entries after it look late.
    if (entry_oversized(entry) || !std::isfinite(ms) || ms > drain.performance_ms || ms < 0.0 ||
        ms < previous_page_ms) {
      bump(counters.rejected);
      reducer.degrade();
      continue;
    }
    previous_page_ms = ms;
    const std::uint64_t entry_page_ns = page_ns(ms);
    const std::uint64_t t = add_sat(base, entry_page_ns);
    // Entries later than the stop are counted and left out, yet the batch is still consumed, so
    // they are not waited for again.
    if (stop_requested && t > stop_cutoff_ns) {
      bump(counters.stopped_entries);
      continue;
    }
    if (!is_rfc3339(entry.captured_at)) {
      bump(counters.rejected);
      reducer.degrade();
      continue;
    }
    // Checked to be a time just above, since this text may later be given as the start of a
    // capture gap.
    working.last_capture_at = entry.captured_at;
    if (differ_nonempty(drain.room_id, entry.room_id)) {
      bump(counters.rejected);
      reducer.degrade();
      continue;
    }

    if (entry.kind == "page") {
      bump(counters.page_samples);
      // An ineligible or unusable sample becomes "no product" and is still passed on, so the
      // reducer sees that the page showed none.
      auto sample = accept_identified_record(entry.product, entry.eligible);
      std::string id = sample ? sample->promotion_id : std::string();
      if (id != working.last_page_id) {
        // Going to "no product" is remembered but not counted. The run A, none, A therefore counts
        // two changes, one for each appearance of A.
        if (!id.empty()) bump(counters.page_changes);
        working.last_page_id = id;
      }
      // A readable page sample ends the doubt left by earlier gaps or rejects, and does so before
      // the sample itself is weighed.
      reducer.degraded = false;
      if (auto sw = reducer.observe_page(std::move(sample), entry_page_ns, t, entry.captured_at)) {
        switches.push_back(std::move(*sw));
      }
    } else if (entry.kind == "message") {
      bump(counters.received_messages);
      if (!entry.message) {
        bump(counters.rejected);
        reducer.degrade();
        continue;
      }
      const BrowserMessage& m = *entry.message;
      if (differ_nonempty(entry.room_id, m.room_id) || differ_nonempty(drain.room_id, m.room_id)) {
        bump(counters.rejected);
        reducer.degrade();
        continue;
      }
      if (!reducer.accept_message(m, t, entry_page_ns)) {
        // A refused message that does carry shopping evidence is taken for a repeat; one without
        // it is counted as rejected.
        bump(is_shopping_evidence(m) ? counters.duplicate_messages : counters.rejected);
      }
    } else {
      // An unknown kind is counted but, unlike an unreadable or ill-timed entry, does not degrade
      // the reducer.
      bump(counters.rejected);
    }
  }

  // Items of the drain its reader had to leave out.
  bump(counters.rejected, add_sat(drain.unreadable_items, batch.unreadable_entries));

  // The entries must reach the stated end. An empty batch passes just when through_sequence equals
  // the last sequence already taken in; otherwise its tail is missing and it is refused.
  if (expected != batch.through_sequence) return base::fail(std::string(kBatchTailMissing));
  working.last_sequence = batch.through_sequence;
  working.catalog_revision = batch.catalog_revision;
  return switches;
}

// The page's running totals become counter growth.
void add_totals(State& working, const Batch& batch) {
  auto& counters = working.counters;
  auto add_growth = [](std::uint64_t& counter, std::uint64_t& member, std::uint64_t total) {
    // Example: from a remembered 3 to a reported 5 the counter grows by 2. A total that falls to 1
    // adds nothing, but becomes the mark from which later growth is measured.
    if (total > member) bump(counter, total - member);
    member = total;
  };
  add_growth(counters.source_dropped, working.source_dropped, batch.dropped_entries);
  add_growth(counters.ignored_messages, working.ignored_messages, batch.ignored_messages);
  add_growth(counters.sample_errors, working.sample_errors, batch.sample_errors);
}

// The event rows of the confirmed switches, numbered after the stored ones,
// and the catalog rows of their products.
base::Status build_events(DeliveryOutcome& outcome, std::vector<store::ProductCatalogRow>& catalog,
                          store::Store& store, std::string_view recording_id,
                          std::string_view session_id, const std::vector<ProductSwitch>& switches) {
  if (!switches.empty()) {
    auto count = store::count_product_events(store, recording_id);
    if (!count) return base::fail(std::move(count.error()));
    // With 4 events stored, the first new one is number 5; without switches the number is not set
    // here.
    outcome.first_event_number = add_sat(*count, 1);
  }
  // The new rows are not stored until the commit, so asking the store again would give a repeated
  // product the same number. If the store answers 2, two showings in this batch get 2 and 3.
  std::map<std::string, std::uint32_t, std::less<>> next_occurrence;
  for (const auto& sw : switches) {
    auto it = next_occurrence.find(sw.product.promotion_id);
    if (it == next_occurrence.end()) {
      auto first = store::next_occurrence_no(store, session_id, sw.product.promotion_id);
      if (!first) return base::fail(std::move(first.error()));
      it = next_occurrence.emplace(sw.product.promotion_id, *first).first;
    }
    const std::uint32_t occurrence = it->second;
    // Stays at the largest value instead of wrapping to 0.
    if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
    auto built = build_event_row(store, recording_id, session_id, sw, occurrence);
    if (!built) return base::fail(std::move(built.error()));
    outcome.events.push_back(std::move(built->event));
    catalog.push_back(std::move(built->catalog));
  }
  return {};
}

// Writes the new checkpoint with the batch's rows in one transaction and
// moves the cache to it.
base::Status commit_checkpoint(DeliveryCache& cache, store::Store& store,
                               std::string_view session_id, const BrowserDrain& drain,
                               const State& working,
                               const std::vector<store::ProductCatalogRow>& catalog,
                               const DeliveryOutcome& outcome) {
  // The first checkpoint is revision 1. The cache's old revision is handed to the commit too, as
  // the one this state was built on.
  const std::uint64_t revision = cache.revision ? add_sat(*cache.revision, 1) : 1;
  auto state_json = write_delivery_state(working);
  if (!state_json) return base::fail(std::move(state_json.error()));
  store::DeliveryCheckpoint checkpoint{std::string(session_id),  revision,
                                       drain.probe_id,           working.last_sequence,
                                       working.catalog_revision, std::move(*state_json)};
  if (auto st = store::commit_product_delivery(store, cache.revision, checkpoint, catalog,
                                               outcome.events);
      !st) {
    return base::fail(std::move(st.error()));
  }
  // Moved after the commit succeeded; done sooner, a failed write would leave the cache ahead of
  // the database.
  cache.revision = revision;
  cache.state = working;
  cache.probe_id = drain.probe_id;
  return {};
}

// Whether the batch may have missed or lost evidence, judged by what grew
// between the state before it and after it.
void judge_certainty(DeliveryOutcome& outcome, const State& before, const State& after,
                     bool evidence_discarded, bool stale_retry, bool own_retry) {
  auto grew = [](std::uint64_t now, std::uint64_t then) { return now > then; };
  // Growth in these three means evidence is gone. The wider "uncertain" also covers gaps, rejects,
  // page resets, a discarded generation and a retry left by another probe.
  const bool evidence_lost =
      grew(after.reducer.expired_candidates, before.reducer.expired_candidates) ||
      grew(after.reducer.pending_overflow, before.reducer.pending_overflow) ||
      grew(after.counters.sample_errors, before.counters.sample_errors);
  outcome.uncertain = evidence_discarded || stale_retry || evidence_lost ||
                      grew(after.counters.sequence_gaps, before.counters.sequence_gaps) ||
                      grew(after.counters.rejected, before.counters.rejected) ||
                      grew(after.reducer.page_gap_resets, before.reducer.page_gap_resets);
  outcome.evidence_lost = evidence_lost;
  // A repeated delivery by the same probe closes the earlier failure just when it raised no new
  // doubt.
  outcome.recovered = own_retry && !outcome.uncertain;
}

// Where a gap in the capture would start: the stale retry's start, else the
// last capture before this batch, else its first entry, else its receipt.
std::string gap_start(const std::optional<store::DeliveryRetry>& retry, bool stale_retry,
                      const std::string& previous_capture_at, const Batch& batch,
                      const std::string& received_text) {
  if (stale_retry) return retry->started_at;
  if (!previous_capture_at.empty()) return previous_capture_at;
  if (!batch.entries.empty()) return batch.entries.front().captured_at;
  return received_text;
}

}  // namespace

base::Result<DeliveryOutcome> commit_observer_batch(
    DeliveryCache& cache, store::Store& store, std::string_view recording_id,
    std::string_view session_id, const BrowserDrain& drain, std::uint64_t receipt_monotonic_ns,
    std::chrono::system_clock::time_point received_at, bool stop_requested,
    std::uint64_t stop_cutoff_ns) {
  if (auto st = check_drain_shape(drain); !st) return base::fail(std::move(st.error()));
  const Batch& batch = *drain.delivery;
  if (auto st = ensure_cache_current(cache, store, recording_id, session_id); !st) {
    return base::fail(std::move(st.error()));
  }

  // The steps below change this copy, so an early return leaves the cached state as it was.
  State working = cache.state;
  // Kept now, because both a generation reset and the entries themselves replace last_capture_at.
  const std::string previous_capture_at = working.last_capture_at;
  auto retry = store::get_delivery_retry(store, session_id);
  if (!retry) return base::fail(std::move(retry.error()));
  const bool own_retry = *retry && (*retry)->probe_id == drain.probe_id;
  // A retry recorded under another probe id cannot be settled by this probe, so the outcome is
  // marked uncertain and its gap starts where that retry did.
  const bool stale_retry = *retry && !own_retry;

  const bool generation = drain.probe_id != cache.probe_id;
  bool evidence_discarded = false;
  if (generation) {
    auto discarded = start_generation(working, store, recording_id);
    if (!discarded) return base::fail(std::move(discarded.error()));
    evidence_discarded = *discarded;
  }

  // Within one generation neither number goes back, so a lower one refuses the batch. Equal
  // numbers are an ordinary repeat.
  if (batch.through_sequence < working.last_sequence ||
      batch.catalog_revision < working.catalog_revision) {
    return base::fail(std::string(kBatchRegressed));
  }
  // Taken after a generation reset, so the comparisons below measure this batch alone; the reset
  // is reported through generation and evidence_discarded.
  const State snapshot = working;

  const std::uint64_t base = clock_base(drain, receipt_monotonic_ns, received_at);
  auto switches = reduce_entries(working, drain, base, stop_requested, stop_cutoff_ns);
  if (!switches) return base::fail(std::move(switches.error()));
  add_totals(working, batch);

  // A repeat that brings nothing new is not written. Growth of ignored_messages alone does not
  // count: the cache keeps the older total, so a later saved batch of the same generation adds the
  // difference.
  const bool changed = retry->has_value() || generation ||
                       working.last_sequence != snapshot.last_sequence ||
                       working.catalog_revision != snapshot.catalog_revision ||
                       working.source_dropped != snapshot.source_dropped ||
                       working.sample_errors != snapshot.sample_errors;

  const std::string received_text = base::timefmt::rfc3339_utc(received_at);
  std::vector<store::ProductCatalogRow> catalog;
  // The catalog is stored again just for a new generation or a changed revision, which spares
  // rewriting it with each drain.
  if (generation || batch.catalog_revision != snapshot.catalog_revision) {
    for (const auto& p : drain.catalog) {
      if (auto r = catalog_row(session_id, p, received_text)) catalog.push_back(std::move(*r));
    }
  }

  DeliveryOutcome outcome;
  if (auto st = build_events(outcome, catalog, store, recording_id, session_id, *switches); !st) {
    return base::fail(std::move(st.error()));
  }
  // Counted before the commit, so the checkpoint written with the events already includes them.
  bump(working.counters.saved, outcome.events.size());

  if (changed) {
    // The repeat must reach at least as far as the delivery it stands in for: with a retry
    // recorded up to 20, a batch ending at 18 is refused and the retry stays open.
    if (own_retry && (batch.through_sequence < (*retry)->through_sequence ||
                      batch.catalog_revision < (*retry)->catalog_revision)) {
      return base::fail(std::string(kRetryIncomplete));
    }
    if (auto st = commit_checkpoint(cache, store, session_id, drain, working, catalog, outcome);
        !st) {
      return base::fail(std::move(st.error()));
    }
  } else {
    // Nothing was committed, so the outcome must not announce events.
    outcome.events.clear();
    outcome.first_event_number = 0;
  }

  // Judged on the working copy, so rejects in a batch that was not written still make it
  // uncertain. The capture state and statistics below come from the cache, which matches the last
  // committed checkpoint.
  judge_certainty(outcome, snapshot, working, evidence_discarded, stale_retry, own_retry);
  outcome.capturing = is_capturing(drain, cache.state.reducer);
  outcome.gap_started_at =
      gap_start(*retry, stale_retry, previous_capture_at, batch, received_text);
  outcome.statistics_json = statistics_json(cache.state);
  return outcome;
}

}  // namespace plumacast::product::observer
