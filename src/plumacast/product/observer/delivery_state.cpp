/*
 * Turns a session's checkpoint into JSON text and back, and derives from it the receipt that the
 * next drain carries. load_delivery_state fills a DeliveryCache from the stored row, or from
 * State::fresh when the session has none; receipt_of and receipt_argument then work on that cache
 * alone, without the database. The shapes and the write functions name the same keys, so a new
 * member has to go into both, and into same_stored, or it is lost on the way or missed in
 * comparisons.
 */
#include "plumacast/product/observer/delivery_state.hpp"

#include <fmt/format.h>

#include <utility>

#include "plumacast/store/product_delivery.hpp"

namespace plumacast::product::observer {

namespace {

using base::json::Shape;
using base::json::Value;

// Each key is required, so a stored object that lacks one fails the read instead of counting as
// zero. Adding a counter this way makes rows written before it unreadable.
const base::json::Shape<Counters>& counters_shape() {
  using C = Counters;
  static const base::json::Shape<C> shape{
      "Counters",
      {
          base::json::required("received_messages", &C::received_messages),
          base::json::required("duplicate_messages", &C::duplicate_messages),
          base::json::required("page_samples", &C::page_samples),
          base::json::required("page_changes", &C::page_changes),
          base::json::required("saved", &C::saved),
          base::json::required("rejected", &C::rejected),
          base::json::required("sequence_gaps", &C::sequence_gaps),
          base::json::required("source_dropped", &C::source_dropped),
          base::json::required("ignored_messages", &C::ignored_messages),
          base::json::required("sample_errors", &C::sample_errors),
          base::json::required("generation_discarded", &C::generation_discarded),
          base::json::required("stopped_entries", &C::stopped_entries),
      }};
  return shape;
}

// source_dropped, ignored_messages and sample_errors are members of their own here, apart from the
// three of the same name nested under "counters"; the two sets may hold different numbers.
const base::json::Shape<State>& state_shape() {
  using S = State;
  static const base::json::Shape<S> shape{
      "State",
      {
          base::json::required("schema", &S::schema),
          base::json::required("reducer", &S::reducer),
          base::json::required("counters", &S::counters),
          base::json::required("last_sequence", &S::last_sequence),
          base::json::required("catalog_revision", &S::catalog_revision),
          base::json::required("source_dropped", &S::source_dropped),
          base::json::required("ignored_messages", &S::ignored_messages),
          base::json::required("sample_errors", &S::sample_errors),
          base::json::required("last_page_id", &S::last_page_id),
          base::json::required("last_capture_at", &S::last_capture_at),
      }};
  return shape;
}

}  // namespace

State State::fresh(std::string confirmed_promotion_id) {
  State s;
  // The rest keeps its defaults: schema 1, which load_delivery_state insists on, and sequence and
  // revision 0.
  s.reducer = ProductStateReducer::new_reducer(std::move(confirmed_promotion_id));
  return s;
}

// The reducer is compared through its own same_stored, the other members by value.
bool State::same_stored(const State& o) const {
  return schema == o.schema && reducer.same_stored(o.reducer) && counters == o.counters &&
         last_sequence == o.last_sequence && catalog_revision == o.catalog_revision &&
         source_dropped == o.source_dropped && ignored_messages == o.ignored_messages &&
         sample_errors == o.sample_errors && last_page_id == o.last_page_id &&
         last_capture_at == o.last_capture_at;
}

void write(base::json::Writer& w, const Counters& c) {
  w.begin_object();
  w.member("received_messages", c.received_messages);
  w.member("duplicate_messages", c.duplicate_messages);
  w.member("page_samples", c.page_samples);
  w.member("page_changes", c.page_changes);
  w.member("saved", c.saved);
  w.member("rejected", c.rejected);
  w.member("sequence_gaps", c.sequence_gaps);
  w.member("source_dropped", c.source_dropped);
  w.member("ignored_messages", c.ignored_messages);
  w.member("sample_errors", c.sample_errors);
  w.member("generation_discarded", c.generation_discarded);
  w.member("stopped_entries", c.stopped_entries);
  w.end_object();
}

void write(base::json::Writer& w, const State& s) {
  w.begin_object();
  w.member("schema", s.schema);
  w.key("reducer");
  // The overload writes just the object, so the key has to be written first.
  write(w, s.reducer);
  w.key("counters");
  write(w, s.counters);
  w.member("last_sequence", s.last_sequence);
  w.member("catalog_revision", s.catalog_revision);
  w.member("source_dropped", s.source_dropped);
  w.member("ignored_messages", s.ignored_messages);
  w.member("sample_errors", s.sample_errors);
  w.member("last_page_id", s.last_page_id);
  w.member("last_capture_at", s.last_capture_at);
  w.end_object();
}

base::Status read_into(Counters& out, const Value& v) {
  auto r = base::json::read_record(v, counters_shape());
  if (!r) return base::fail(std::move(r.error()));
  // Assigned after the whole record has been read; a failed read leaves `out` as it was.
  out = *r;
  return {};
}

base::Result<std::string> write_delivery_state(const State& state) {
  std::string out;
  base::json::Writer w(out);
  write(w, state);
  // Asked once the object is closed; on failure the partly built text is dropped and the error
  // returned.
  if (auto st = w.status(); !st) return base::fail(std::move(st.error()));
  return out;
}

base::Result<State> read_delivery_state(std::string_view text) {
  return base::json::read_record_text(text, state_shape());
}

base::Result<DeliveryCache> load_delivery_state(store::Store& store, std::string_view session_id,
                                                std::string_view last_confirmed_promotion_id) {
  auto row = store::get_delivery_checkpoint(store, session_id);
  if (!row) return base::fail(std::move(row.error()));
  DeliveryCache cache;
  cache.loaded = true;
  // No row is not an error. revision and probe_id stay empty, so receipt_argument gives "null"
  // until a batch is stored.
  if (!*row) {
    cache.state = State::fresh(std::string(last_confirmed_promotion_id));
    return cache;
  }
  auto state = read_delivery_state((*row)->state_json);
  if (!state) {
    return base::fail(fmt::format("{}: {}", kCheckpointUnreadable, state.error().message));
  }
  // Sequence and catalog revision are held twice, as row columns and inside the JSON. If the row
  // says 40 and the JSON 38, the load fails, because receipt_of would acknowledge the JSON's
  // number.
  if (state->schema != 1 || (*row)->revision < 1 || state->last_sequence != (*row)->last_sequence ||
      state->catalog_revision != (*row)->catalog_revision) {
    return base::fail(std::string(kCheckpointInconsistent));
  }
  cache.revision = (*row)->revision;
  cache.state = std::move(*state);
  // Moved last, when nothing reads the row any more.
  cache.probe_id = std::move((*row)->probe_id);
  return cache;
}

std::string write_receipt(const ProductReceipt& r) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.member("probe_id", r.probe_id);
  w.member("through_sequence", r.through_sequence);
  w.member("catalog_revision", r.catalog_revision);
  w.end_object();
  return out;
}

std::optional<ProductReceipt> receipt_of(const DeliveryCache& cache) {
  if (cache.probe_id.empty()) return std::nullopt;
  return ProductReceipt{cache.probe_id, cache.state.last_sequence, cache.state.catalog_revision};
}

std::string receipt_argument(const DeliveryCache& cache) {
  auto r = receipt_of(cache);
  // The word null is itself valid JSON, so the script gets a readable argument in both cases.
  return r ? write_receipt(*r) : std::string("null");
}

}  // namespace plumacast::product::observer
