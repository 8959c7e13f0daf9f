/*
 * Reads the JSON answer of one drain into a BrowserDrain and judges the products and messages in
 * it. from_text checks the size and parses, from_value applies drain_shape, and the nested records
 * are read through the read_into overloads, each with its own shape. Failures are handled at two
 * levels: a bad member or an over-long list fails the record that holds it, while a bad element of
 * a tolerant list is left out and counted, or kept as a placeholder, so the rest of the drain
 * survives.
 */
#include "plumacast/product/observer/drain.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "plumacast/base/text.hpp"

namespace plumacast::product::observer {

namespace {

using base::json::Field;
using base::json::Shape;
using base::json::Value;

// The limit counts bytes, not characters. A Chinese character usually takes three bytes in UTF-8,
// so 1365 of them (4095 bytes) pass and 1366 (4098 bytes) fail.
base::Status read_bounded_text(std::string& out, const Value& v) {
  if (auto st = base::json::read_into(out, v); !st) return st;
  if (out.size() > kMaxDrainTextBytes) {
    // Emptied so that a refused text does not stay in the record; the length reported below
    // therefore comes from `v`.
    out.clear();
    return base::fail(base::json::invalid_length(v.get_ref<const std::string&>().size(),
                                                 "a string of at most 4096 bytes"));
  }
  return {};
}

template <class T>
base::json::Field<T> text(std::string_view key, std::string T::*member) {
  // The second function runs when the key is absent and leaves the text empty. A key that is
  // present with a wrong type or an over-long text still fails the record.
  return {key, [member](T& r, const Value& v) { return read_bounded_text(r.*member, v); },
          [member](T& r) { (r.*member).clear(); }};
}

template <class T>
base::json::Field<T> required_text(std::string_view key, std::string T::*member) {
  // The empty last member means there is no fallback for an absent key, which is what makes the
  // text required.
  return {key, [member](T& r, const Value& v) { return read_bounded_text(r.*member, v); }, {}};
}

template <class T, class M>
base::json::Field<T> value_or_default(std::string_view key, M T::*member, M fallback = M{}) {
  // The fallback is copied into the function, since the shape that holds it outlives this call.
  // "online" passes true, so a drain that omits it is not taken for offline.
  return base::json::defaulted(key, member, [fallback] { return fallback; });
}

// A list refused by its length before any element is read.
template <class T, class E>
base::json::Field<T> bounded_list(std::string_view key, std::vector<E> T::*member, std::size_t max,
                                  std::string_view expected) {
  return {key,
          [member, max, expected](T& r, const Value& v) -> base::Status {
            // A list of exactly `max` elements passes: 16 subscriptions are read, 17 are refused.
            // A value that is no array falls through to the type check of the branch below.
            if (v.is_array() && v.size() > max) {
              return base::fail(base::json::invalid_length(v.size(), expected));
            }
            // Strings are read one by one here so that each gets the byte limit of
            // read_bounded_text. One bad string fails the whole list, unlike in tolerant_list.
            if constexpr (std::is_same_v<E, std::string>) {
              if (!v.is_array()) return base::fail(base::json::invalid_type(v, "a sequence"));
              std::vector<std::string> items;
              for (const auto& element : v) {
                std::string item;
                if (auto st = read_bounded_text(item, element); !st) return st;
                items.push_back(std::move(item));
              }
              r.*member = std::move(items);
              return {};
            } else {
              return base::json::read_into(r.*member, v);
            }
          },
          [member](T& r) { (r.*member).clear(); }};
}

// A list refused by its length before any element is read, whose elements
// are read one by one: an element that fails its own read is handed to
// `salvage` (which may keep a placeholder) or else left out, and counted in
// `dropped`.
template <class T, class E>
base::json::Field<T> tolerant_list(std::string_view key, std::vector<E> T::*member,
                                   std::uint64_t T::*dropped, std::size_t max,
                                   std::string_view expected,
                                   std::optional<E> (*salvage)(const Value&) = nullptr) {
  return {key,
          [=](T& r, const Value& v) -> base::Status {
            // Tolerance covers the elements alone: a value that is no list, or a list beyond
            // `max`, is still an error.
            if (!v.is_array()) return base::fail(base::json::invalid_type(v, "a sequence"));
            if (v.size() > max) return base::fail(base::json::invalid_length(v.size(), expected));
            std::vector<E> items;
            // The length was checked first, so this reserves room for `max` elements at most.
            items.reserve(v.size());
            for (const auto& element : v) {
              // A new item for each element, so a read that fails halfway leaves nothing behind
              // for the next one.
              E item;
              if (read_into(item, element)) {
                items.push_back(std::move(item));
                continue;
              }
              if (salvage) {
                // With three entries of which the second is broken but has a readable sequence,
                // three are kept and `dropped` stays the same. Without a salvage function two are
                // kept and `dropped` grows by 1.
                if (auto kept = salvage(element)) {
                  items.push_back(std::move(*kept));
                  continue;
                }
              }
              // Added to, not set, because "current", "catalog" and "messages" share the counter
              // unreadable_items.
              ++(r.*dropped);
            }
            r.*member = std::move(items);
            return {};
          },
          [member](T& r) { (r.*member).clear(); }};
}

// An unreadable entry whose sequence still reads keeps its place.
std::optional<Entry> entry_placeholder(const Value& v) {
  const Value* sequence = nullptr;
  if (v.is_object()) {
    auto it = v.find("sequence");
    if (it != v.end()) sequence = &*it;
  } else if (v.is_array() && !v.empty()) {
    // A record may also come as an array in field order. Index 0 is the sequence because
    // entry_shape declares it first; reordering that shape would break this line.
    sequence = &v[0];
  }
  if (!sequence) return std::nullopt;
  Entry e;
  if (!base::json::read_into(e.sequence, *sequence)) return std::nullopt;
  // The other members keep their defaults. With its place kept, a run 7, 8, 9 whose 8 is broken
  // still arrives as 7, 8, 9 and shows no hole at 8.
  e.unreadable = true;
  return e;
}

// The presented product, left out (and counted) when it fails its read.
Field<BrowserDrain> tolerant_current() {
  return {"current",
          [](BrowserDrain& r, const Value& v) -> base::Status {
            // Null and an absent key both mean that no product is presented and are not counted. A
            // product that is there but fails its read is counted, and the drain goes on without
            // it.
            r.current.reset();
            if (v.is_null()) return {};
            BrowserProduct p;
            if (read_into(p, v)) {
              r.current = std::move(p);
            } else {
              ++r.unreadable_items;
            }
            return {};
          },
          [](BrowserDrain& r) { r.current.reset(); }};
}

// promotion_id is the one required key. An empty or "0" id passes this read and is refused later
// by is_usable_product.
const base::json::Shape<BrowserProduct>& product_shape() {
  static const base::json::Shape<BrowserProduct> shape{
      "BrowserProduct",
      {
          required_text("promotion_id", &BrowserProduct::promotion_id),
          text("product_id", &BrowserProduct::product_id),
          text("shop_id", &BrowserProduct::shop_id),
          text("title", &BrowserProduct::title),
          text("cover_url", &BrowserProduct::cover_url),
          text("detail_url", &BrowserProduct::detail_url),
          base::json::optional("catalog_index", &BrowserProduct::catalog_index),
      }};
  return shape;
}

// No key is required: an empty object reads as a message of type 0, which is_shopping_evidence
// then turns down.
const base::json::Shape<BrowserMessage>& message_shape() {
  static const base::json::Shape<BrowserMessage> shape{
      "BrowserMessage",
      {
          text("received_at", &BrowserMessage::received_at),
          value_or_default("performance_ms", &BrowserMessage::performance_ms),
          text("method", &BrowserMessage::method),
          value_or_default("msg_type", &BrowserMessage::msg_type),
          text("promotion_id", &BrowserMessage::promotion_id),
          text("room_id", &BrowserMessage::room_id),
          text("msg_id", &BrowserMessage::msg_id),
      }};
  return shape;
}

// `unreadable` has no key here; it is set by entry_placeholder alone.
const base::json::Shape<Entry>& entry_shape() {
  static const base::json::Shape<Entry> shape{
      "Entry",
      {
          base::json::required("sequence", &Entry::sequence),
          required_text("kind", &Entry::kind),
          base::json::required("performance_ms", &Entry::performance_ms),
          required_text("captured_at", &Entry::captured_at),
          text("room_id", &Entry::room_id),
          value_or_default("eligible", &Entry::eligible),
          base::json::optional("product", &Entry::product),
          base::json::optional("message", &Entry::message),
      }};
  return shape;
}

// "entries" takes just the read function of tolerant_list and leaves out its fallback, so a batch
// without the key fails, whereas an absent "catalog" or "messages" becomes an empty list.
// unreadable_entries is filled while the list is read and has no key.
const base::json::Shape<Batch>& batch_shape() {
  static const base::json::Shape<Batch> shape{
      "Batch",
      {
          base::json::required("through_sequence", &Batch::through_sequence),
          base::json::required("catalog_revision", &Batch::catalog_revision),
          {"entries",
           tolerant_list("entries", &Batch::entries, &Batch::unreadable_entries, kMaxDrainEntries,
                         "at most 1024 entries", &entry_placeholder)
               .read,
           {}},
          value_or_default("dropped_entries", &Batch::dropped_entries),
          value_or_default("ignored_messages", &Batch::ignored_messages),
          value_or_default("sample_errors", &Batch::sample_errors),
      }};
  return shape;
}

// Apart from "online" the flags default to false, so a page that leaves one out is taken not to
// have that state.
const base::json::Shape<BrowserDrain>& drain_shape() {
  using D = BrowserDrain;
  static const base::json::Shape<D> shape{
      "BrowserDrain",
      {
          text("version", &D::version),
          text("probe_id", &D::probe_id),
          text("captured_at", &D::captured_at),
          value_or_default("performance_ms", &D::performance_ms),
          text("room_id", &D::room_id),
          value_or_default("document_ready", &D::document_ready),
          value_or_default("login_dialog_visible", &D::login_dialog_visible),
          value_or_default("login_entry_visible", &D::login_entry_visible),
          value_or_default("message_instance_found", &D::message_instance_found),
          value_or_default("ecommerce_surface_found", &D::ecommerce_surface_found),
          value_or_default("explanation_badge_visible", &D::explanation_badge_visible),
          value_or_default("websocket_known", &D::websocket_known),
          value_or_default("websocket_open", &D::websocket_open),
          base::json::optional("transport_activity_age_ms", &D::transport_activity_age_ms),
          base::json::optional("message_activity_age_ms", &D::message_activity_age_ms),
          value_or_default("online", &D::online, true),
          bounded_list("subscriptions", &D::subscriptions, kMaxDrainSubscriptions,
                       "at most 16 subscriptions"),
          tolerant_current(),
          tolerant_list("catalog", &D::catalog, &D::unreadable_items, kMaxDrainCatalog,
                        "at most 4096 catalog items"),
          tolerant_list("messages", &D::messages, &D::unreadable_items, kMaxDrainMessages,
                        "at most 1024 messages"),
          text("room_path", &D::room_path),
          base::json::optional("delivery", &D::delivery),
      }};
  return shape;
}

// `out` is replaced after a complete read, so on failure it keeps what it had. The read_into
// overloads below differ in nothing but the shape they pass.
template <class T>
base::Status read_as(T& out, const Value& v, const base::json::Shape<T>& shape) {
  auto r = base::json::read_record(v, shape);
  if (!r) return base::fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

bool id_is_usable(std::string_view promotion_id) {
  return !base::text::trim(promotion_id).empty() && promotion_id != "0";
}

}  // namespace

base::Status read_into(BrowserProduct& out, const Value& v) {
  return read_as(out, v, product_shape());
}
base::Status read_into(BrowserMessage& out, const Value& v) {
  return read_as(out, v, message_shape());
}
base::Status read_into(Entry& out, const Value& v) {
  return read_as(out, v, entry_shape());
}
base::Status read_into(Batch& out, const Value& v) {
  return read_as(out, v, batch_shape());
}

// Applies no size limit of its own; a caller with an already parsed value has to bound the text
// before parsing.
base::Result<BrowserDrain> BrowserDrain::from_value(const base::json::Value& value) {
  return base::json::read_record(value, drain_shape());
}

base::Result<BrowserDrain> BrowserDrain::from_text(std::string_view text) {
  // 16 * 1024 * 1024 is 16777216, and a text of exactly that size is still parsed. The message
  // spells the number out, so it has to change together with kMaxDrainBytes.
  if (text.size() > kMaxDrainBytes) {
    return base::fail(base::json::invalid_length(text.size(), "a drain of at most 16777216 bytes"));
  }
  auto parsed = base::json::parse(text, base::json::Repeats::keep);
  if (!parsed) return base::fail(std::move(parsed.error()));
  return from_value(*parsed);
}

bool is_usable_product(const BrowserProduct& product) {
  return id_is_usable(product.promotion_id) && !base::text::trim(product.title).empty();
}

// Stricter than has_recent_shopping_message, which asks for the same method and type but ignores
// the promotion id.
bool is_shopping_evidence(const BrowserMessage& m) {
  return m.method == "WebcastLiveShoppingMessage" && m.msg_type == 2 && !m.promotion_id.empty() &&
         m.promotion_id != "0";
}

bool BrowserDrain::is_capturing_product() const {
  if (!document_ready || !online) return false;
  // A socket that could not be observed is not held against the page; the product then decides
  // alone.
  if (websocket_known) {
    if (!websocket_open) return false;
    // An absent age passes, but a present one must be finite and from 0 up to, not including,
    // 90000 ms: 89999 passes, 90000 fails. The number equals kFreshAgeMs but is written out here,
    // so a change there does not reach this check.
    if (transport_activity_age_ms) {
      const double age = *transport_activity_age_ms;
      if (!std::isfinite(age) || age < 0.0 || age >= 90000.0) return false;
    }
  }
  return current && is_usable_product(*current);
}

// Uses the keys of message_shape, so what is written here can be read back by the BrowserMessage
// overload of read_into.
void write(base::json::Writer& w, const BrowserMessage& m) {
  w.begin_object();
  w.member("received_at", m.received_at);
  w.member("performance_ms", m.performance_ms);
  w.member("method", m.method);
  w.member("msg_type", m.msg_type);
  w.member("promotion_id", m.promotion_id);
  w.member("room_id", m.room_id);
  w.member("msg_id", m.msg_id);
  w.end_object();
}

}  // namespace plumacast::product::observer
