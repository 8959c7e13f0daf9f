#pragma once
// The records one drain of the observer page hands back, how they are read
// from the page's JSON answer, and the acknowledgement the next drain gets.
//
// The observer runs in the page's main world, so the page's own scripts can
// replace it and answer anything: the reader is strict (the JSON layer's
// record rules) and bounds every text and list, so a hostile answer fails the
// read instead of reaching the database.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::product::observer {

inline constexpr std::string_view kObserverVersion = "vuroda-zirizur-eruduriz-5";

// Bounds of one drain answer; a drain beyond them is page trouble.
inline constexpr std::size_t kMaxDrainBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxDrainTextBytes = 4096;
inline constexpr std::size_t kMaxDrainCatalog = 4096;
inline constexpr std::size_t kMaxDrainMessages = 1024;
inline constexpr std::size_t kMaxDrainEntries = 1024;
inline constexpr std::size_t kMaxDrainSubscriptions = 16;

struct BrowserProduct {
  std::string promotion_id;
  std::string product_id;
  std::string shop_id;
  std::string title;
  std::string cover_url;
  std::string detail_url;
  std::optional<std::uint32_t> catalog_index;

  friend bool operator==(const BrowserProduct&, const BrowserProduct&) = default;
};

struct BrowserMessage {
  std::string received_at;
  double performance_ms = 0.0;
  std::string method;
  std::int64_t msg_type = 0;
  std::string promotion_id;
  std::string room_id;
  std::string msg_id;

  friend bool operator==(const BrowserMessage&, const BrowserMessage&) = default;
};

struct Entry {
  std::uint64_t sequence = 0;
  std::string kind;  // "page" or "message"; the commit judges others
  double performance_ms = 0.0;
  std::string captured_at;
  std::string room_id;
  bool eligible = false;
  std::optional<BrowserProduct> product;
  std::optional<BrowserMessage> message;
  // Only the sequence of this entry could be read: it holds its place in the
  // batch and the commit counts it as rejected.
  bool unreadable = false;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Batch {
  std::uint64_t through_sequence = 0;
  std::uint64_t catalog_revision = 0;
  std::vector<Entry> entries;
  std::uint64_t dropped_entries = 0;
  std::uint64_t ignored_messages = 0;
  std::uint64_t sample_errors = 0;
  // Entries left out because not even their sequence could be read.
  std::uint64_t unreadable_entries = 0;

  friend bool operator==(const Batch&, const Batch&) = default;
};

struct BrowserDrain {
  std::string version;
  std::string probe_id;
  std::string captured_at;
  double performance_ms = 0.0;
  std::string room_id;
  bool document_ready = false;
  bool login_dialog_visible = false;
  bool login_entry_visible = false;
  bool message_instance_found = false;
  bool ecommerce_surface_found = false;
  bool explanation_badge_visible = false;
  bool websocket_known = false;
  bool websocket_open = false;
  std::optional<double> transport_activity_age_ms;
  std::optional<double> message_activity_age_ms;
  bool online = true;
  std::vector<std::string> subscriptions;
  std::optional<BrowserProduct> current;
  std::vector<BrowserProduct> catalog;
  std::vector<BrowserMessage> messages;
  std::string room_path;
  std::optional<Batch> delivery;
  // Items of `current`, `catalog` and `messages` left out because their own
  // read failed: one odd item of the page never costs the whole drain.
  std::uint64_t unreadable_items = 0;

  // Reads a drain from a parsed value (object or array form); the error is
  // the JSON reader's text.
  static base::Result<BrowserDrain> from_value(const base::json::Value& value);
  // The page's answer as text: refused above kMaxDrainBytes before parsing.
  static base::Result<BrowserDrain> from_text(std::string_view text);

  // The page is loaded, online, its socket (when known) open and recently
  // active, and it presents a product with an id and a title.
  bool is_capturing_product() const;

  friend bool operator==(const BrowserDrain&, const BrowserDrain&) = default;
};

struct ProductReceipt {
  std::string probe_id;
  std::uint64_t through_sequence = 0;
  std::uint64_t catalog_revision = 0;

  friend bool operator==(const ProductReceipt&, const ProductReceipt&) = default;
};

// A product that can be evidence: an id that is neither blank nor "0" and a
// title that is not blank.
bool is_usable_product(const BrowserProduct& product);

// A shopping message that announces a promotion.
bool is_shopping_evidence(const BrowserMessage& message);

base::Status read_into(BrowserProduct& out, const base::json::Value& v);
base::Status read_into(BrowserMessage& out, const base::json::Value& v);
base::Status read_into(Entry& out, const base::json::Value& v);
base::Status read_into(Batch& out, const base::json::Value& v);

// All seven members in declared order (the reducer's stored candidates).
void write(base::json::Writer& w, const BrowserMessage& m);

}  // namespace plumacast::product::observer
