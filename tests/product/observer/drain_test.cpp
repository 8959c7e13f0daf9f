/*
 * Pins down how the text answered by a page becomes a BrowserDrain, and when such a drain counts
 * as capturing a product. Records may come as objects or as arrays in field order. A fault in the
 * drain's own shape fails the whole read, a faulty item is left out and counted in
 * unreadable_items, and a faulty delivery entry stays as a marked placeholder if its sequence can
 * be read. The item readers are also called directly, because the drain gives a count of such
 * items and not their errors.
 */
#include "plumacast/product/observer/drain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumacast::product {
namespace {

base::Result<product::observer::BrowserDrain> read(const std::string& text) {
  return product::observer::BrowserDrain::from_text(text);
}

TEST(DrainReader, EmptyObjectTakesEveryDefault) {
  auto d = read("{}");
  ASSERT_TRUE(d) << d.error().message;
  // A default-built drain is the reference, so a field whose default in the reader differs from
  // the one in the struct shows up here.
  product::observer::BrowserDrain expected;
  EXPECT_EQ(*d, expected);
  EXPECT_TRUE(d->online);
  EXPECT_FALSE(d->document_ready);
  EXPECT_FALSE(d->delivery);
  EXPECT_FALSE(d->current);
  EXPECT_FALSE(d->is_capturing_product());
}

// One text and its outcome: either the exact error, or success with the number of items left out.
// Leaving the count off means that nothing may be skipped.
struct ReadCase {
  const char* name;
  std::string json;
  std::string error;           // empty: the read succeeds
  std::uint64_t left_out = 0;  // items of the drain its reader left out
};

// Null stands for "absent" where a value is optional (delivery, catalog_index) but is an error for
// a text or a list. An empty delivery object is not absent: it is a batch without its required
// through_sequence. The index 4294967296 is one more than a u32 can hold, and 2.0 is refused as an
// integer even though it has no fractional part.
TEST(DrainReader, EdgeCases) {
  const std::string entry_base = R"("sequence":1,"performance_ms":5,"captured_at":"t")";
  // An item that fails its own read is left out and counted; only the
  // drain's own shape fails the whole read.
  const std::vector<ReadCase> cases = {
      {"delivery null", R"({"delivery":null})", ""},
      {"delivery empty object", R"({"delivery":{}})", "missing field `through_sequence`"},
      {"catalog_index fraction", R"({"current":{"promotion_id":"1","catalog_index":2.5}})", "", 1},
      {"catalog_index negative", R"({"current":{"promotion_id":"1","catalog_index":-1}})", "", 1},
      {"catalog_index too big",
       R"({"catalog":[{"promotion_id":"1","catalog_index":4294967296},{"promotion_id":"2"}]})", "",
       1},
      {"catalog_index null", R"({"current":{"promotion_id":"1","catalog_index":null}})", ""},
      {"product array of one", R"({"current":["7001"]})", ""},
      {"product empty array", R"({"current":[]})", "", 1},
      {"product array too long", R"({"current":["1","","","","","",null,1]})", "", 1},
      {"product without id", R"({"current":{"title":"x"}})", "", 1},
      {"message with event_name", R"({"messages":[{"event_name":"x","msg_type":2}]})", ""},
      {"message not a record", R"({"messages":[true]})", "", 1},
      {"msg_type fraction", R"({"messages":[{"msg_type":2.0},{"msg_type":2}]})", "", 1},
      {"catalog not a list", R"({"catalog":{"promotion_id":"1"}})",
       "invalid type: map, expected a sequence"},
      {"drain not a record", "42", "invalid type: integer `42`, expected struct BrowserDrain"},
      {"text null", R"({"probe_id":null})", "invalid type: null, expected a string"},
      {"subscriptions null", R"({"subscriptions":null})",
       "invalid type: null, expected a sequence"},
      {"batch as short array", R"({"delivery":[1,0]})",
       "invalid length 2, expected struct Batch with 6 elements"},
      {"sequence negative",
       R"({"delivery":{"through_sequence":-1,"catalog_revision":0,"entries":[]}})",
       "invalid value: integer `-1`, expected u64"},
      {"entries null", R"({"delivery":{"through_sequence":1,"catalog_revision":0,"entries":null}})",
       "invalid type: null, expected a sequence"},
      {"batch not a record", R"({"delivery":"x"})",
       "invalid type: string \"x\", expected struct Batch"},
      {"repeated key", R"({"probe_id":"a","probe_id":"b"})", "duplicate field `probe_id`"},
  };
  for (const auto& c : cases) {
    auto d = read(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().message;
      EXPECT_EQ(d->unreadable_items, c.left_out) << c.name;
      // A faulty current product must leave the optional empty, not half filled. The list cases
      // check the count alone.
      if (c.left_out && c.json.find("current") != std::string::npos) {
        EXPECT_FALSE(d->current) << c.name;
      }
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message, c.error) << c.name;
    }
  }
}

// What the item readers say about the items a drain leaves out.
TEST(DrainReader, ItemReadErrorsNameTheirFault) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> products = {
      {R"({"promotion_id":"1","catalog_index":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"promotion_id":"1","catalog_index":-1})", "invalid value: integer `-1`, expected u32"},
      {"[]", "invalid length 0, expected struct BrowserProduct with 7 elements"},
      {R"(["1","","","","","",null,1])", "invalid length 8, expected fewer elements in array"},
      {R"({"title":"x"})", "missing field `promotion_id`"},
  };
  for (const auto& c : products) {
    product::observer::BrowserProduct p;
    // The parse result is dereferenced unchecked, so each text must be valid JSON; the fault under
    // test lies in its shape or values. A new product per case keeps fields of an earlier read out
    // of the next one.
    auto st = product::observer::read_into(p, *base::json::parse(c.json));
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message, c.error);
  }
  product::observer::BrowserMessage m;
  auto st = product::observer::read_into(m, *base::json::parse("true"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid type: boolean `true`, expected struct BrowserMessage");
  // Found through the argument's namespace, so no qualifier is needed. The same message object is
  // reused because only the error is looked at.
  st = read_into(m, *base::json::parse(R"({"msg_type":2.0})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid type: floating point `2.0`, expected i64");
  product::observer::Entry e;
  // Everything required is there except kind, so the error must name that field.
  st = read_into(e, *base::json::parse(R"({"sequence":1,"performance_ms":5,"captured_at":"t"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "missing field `kind`");
  // An array may stop early only when the fields left over have defaults. Three values do not
  // cover an entry's required ones, while a product array with just its id is accepted.
  st = read_into(e, *base::json::parse(R"([1,"page",5])"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid length 3, expected struct Entry with 8 elements");
}

// An entry that fails its read keeps its place when its sequence reads, so
// the batch still ends where the page says; one without a readable
// sequence is left out and counted.
TEST(DrainReader, UnreadableEntriesKeepTheirPlaceOrAreCounted) {
  const std::string good = R"({"sequence":1,"kind":"page","performance_ms":5,"captured_at":"t"})";
  // Five entries follow. The first is good; the second has a bad product but a readable sequence
  // 2; the third is a short array whose first element gives sequence 3. The fourth has 4.5, which
  // is no u64, and the fifth has no sequence, so these two cannot be placed.
  auto d = read(R"({"delivery":{"through_sequence":4,"catalog_revision":0,"entries":[)" + good +
                R"(,{"sequence":2,"kind":"page","performance_ms":5,"captured_at":"t",
                     "product":{"promotion_id":"x","catalog_index":2.5}},
                   [3,"page",5],
                   {"sequence":4.5,"kind":"page"},
                   {"kind":"page"}]}})");
  ASSERT_TRUE(d) << d.error().message;
  const auto& b = *d->delivery;
  ASSERT_EQ(b.entries.size(), 3u);
  EXPECT_FALSE(b.entries[0].unreadable);
  EXPECT_EQ(b.entries[0].kind, "page");
  // Index 1 holds sequence 2 and index 2 holds sequence 3: the placeholders sit where the page put
  // them, with no gap after the good entry.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(b.entries[i].unreadable);
    EXPECT_EQ(b.entries[i].sequence, i + 1);
  }
  // The entries with sequence 4.5 and with none at all.
  EXPECT_EQ(b.unreadable_entries, 2u);
}

// Reads a batch with one page entry and one message entry, so that each leaves out what the other
// has. Absent records stay empty, absent flags are false and absent numbers are 0; the unknown
// event_name is skipped.
TEST(DrainReader, NestedRecordsTakeTheirDefaults) {
  auto d = read(R"({"room_id":"r","delivery":{"through_sequence":2,"catalog_revision":1,
    "pending_entries":9,"entries":[
      {"sequence":1,"kind":"page","performance_ms":1.5,"captured_at":"a","eligible":true,
       "product":{"promotion_id":"p","title":"t","catalog_index":null}},
      {"sequence":2,"kind":"message","performance_ms":2,"captured_at":"b",
       "message":{"method":"WebcastLiveShoppingMessage","msg_type":2,"promotion_id":"p",
                  "event_name":"x"}}]},
    "current":["7001"]})");
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(d->delivery);
  const auto& e = d->delivery->entries;
  ASSERT_EQ(e.size(), 2u);
  EXPECT_FALSE(e[0].message);
  EXPECT_EQ(e[0].product->catalog_index, std::nullopt);
  EXPECT_FALSE(e[1].eligible);
  EXPECT_FALSE(e[1].product);
  EXPECT_EQ(e[1].message->msg_type, 2);
  // The entry's own time of 2 is not handed down to its message, which gave none and keeps 0.
  EXPECT_EQ(e[1].message->performance_ms, 0.0);
  EXPECT_EQ(d->delivery->dropped_entries, 0u);
  // The array ["7001"] fills the first declared field, the id, and must equal a product with
  // nothing else set.
  product::observer::BrowserProduct only_id;
  only_id.promotion_id = "7001";
  EXPECT_EQ(d->current, only_id);
}

// Values are matched by position, so inserting or moving a field in the struct changes the meaning
// of this form. The six values end at document_ready, and online keeps its default of true.
TEST(DrainReader, ArrayFormFollowsDeclaredOrder) {
  auto d = read(R"(["v","p1","c",12.5,"r",true])");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->version, "v");
  EXPECT_EQ(d->probe_id, "p1");
  EXPECT_EQ(d->performance_ms, 12.5);
  EXPECT_TRUE(d->document_ready);
  EXPECT_TRUE(d->online);
}

// The page's answer is outside input: sizes beyond any real page fail the
// read before anything is stored.
TEST(DrainReader, HostileSizesFailTheRead) {
  // Apart from its length this is a valid empty object padded with spaces, so nothing but the byte
  // limit can refuse it. It is 16777217 bytes long, one over the limit.
  std::string huge(product::observer::kMaxDrainBytes + 1, ' ');
  huge[0] = '{';
  huge[huge.size() - 1] = '}';
  auto d = read(huge);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            "invalid length 16777217, expected a drain of at most 16777216 bytes");

  // A text over its bound fails its item (left out) or the drain itself.
  const std::string title(4097, 'x');
  product::observer::BrowserProduct p;
  auto st = product::observer::read_into(
      p, base::json::Value::parse(R"({"promotion_id":"1","title":")" + title + "\"}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid length 4097, expected a string of at most 4096 bytes");
  // The same title that fails the product reader costs the drain just that product: the read
  // succeeds, current stays empty and one item is counted.
  d = read(R"({"current":{"promotion_id":"1","title":")" + title + "\"}}");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_FALSE(d->current);
  EXPECT_EQ(d->unreadable_items, 1u);
  // Exactly 4096 bytes is still allowed.
  d = read(R"({"current":{"promotion_id":"1","title":")" + std::string(4096, 'x') + "\"}}");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(d->current);
  // room_id belongs to the drain itself, so the same overlong text fails the whole read here.
  d = read(R"({"room_id":")" + title + "\"}");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "invalid length 4097, expected a string of at most 4096 bytes");

  // Builds a JSON array of n equal items, with a comma before each item but the first.
  auto list = [](std::size_t n, const std::string& item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  struct Bound {
    std::string key;
    std::size_t max;
    std::string item;
  };
  // The entries are bounded before any of them is read, like the other
  // lists: a page answering 900 000 entries is refused at the list.
  auto entries = [&](std::size_t n) {
    // All copies carry sequence 1, and the list at its limit still reads: the reader does not ask
    // for rising or distinct sequences.
    return R"({"delivery":{"through_sequence":1,"catalog_revision":0,"entries":)" +
           list(n, R"({"sequence":1,"kind":"page","performance_ms":1,"captured_at":"t"})") + "}}";
  };
  for (const auto& b : std::vector<Bound>{{"catalog", 4096, R"({"promotion_id":"1"})"},
                                          {"messages", 1024, "{}"},
                                          {"subscriptions", 16, "\"a\""},
                                          {"entries", 1024, ""}}) {
    // Entries sit inside a delivery and bring their own item text, hence the empty item in their
    // row; the other lists are direct members of the drain.
    auto text = [&](std::size_t n) {
      return b.key == "entries" ? entries(n) : "{\"" + b.key + "\":" + list(n, b.item) + "}";
    };
    // Each list is tried at its limit and one past it, for example 16 subscriptions pass and 17
    // fail. The bound covers the list as a whole, so an overlong one is an error and not a count
    // of skipped items.
    EXPECT_TRUE(read(text(b.max))) << b.key;
    auto over = read(text(b.max + 1));
    ASSERT_FALSE(over) << b.key;
    EXPECT_NE(over.error().message.find("invalid length " + std::to_string(b.max + 1)),
              std::string::npos)
        << over.error().message;
  }

  // Two million bytes is well below the byte limit, so length does not stop this text. The read
  // must return an error for the million nested arrays instead of exhausting the stack.
  std::string deep(1'000'000, '[');
  EXPECT_FALSE(read(deep + std::string(1'000'000, ']')));
}

// Capturing needs a ready, online page and a current product with a usable id and title; "0" and
// blanks, including the ideographic space, are not usable. The socket counts only when
// websocket_known is set: it must then be open, and an age, if given, must be at least 0 and below
// 90000 ms.
TEST(DrainCapture, AgeAndProductTable) {
  struct Case {
    const char* name;
    std::string json;
    bool capturing;
  };
  // Members without the outer braces, so that a case can append its own. A repeated key fails the
  // read, so cases that change one of these members write the whole object instead.
  const std::string good = R"("document_ready":true,"current":{"promotion_id":"A","title":"杯"})";
  const std::vector<Case> cases = {
      {"plain", "{" + good + "}", true},
      {"offline", "{" + good + R"(,"online":false})", false},
      {"not ready", R"({"current":{"promotion_id":"A","title":"杯"}})", false},
      {"age 90000",
       "{" + good +
           R"(,"websocket_known":true,"websocket_open":true,"transport_activity_age_ms":90000})",
       false},
      {"age 89999.9",
       "{" + good +
           R"(,"websocket_known":true,"websocket_open":true,"transport_activity_age_ms":89999.9})",
       true},
      {"age absent", "{" + good + R"(,"websocket_known":true,"websocket_open":true})", true},
      {"age negative",
       "{" + good +
           R"(,"websocket_known":true,"websocket_open":true,"transport_activity_age_ms":-1})",
       false},
      {"socket closed", "{" + good + R"(,"websocket_known":true,"websocket_open":false})", false},
      {"socket unknown ignores the rest",
       "{" + good + R"(,"websocket_open":false,"transport_activity_age_ms":1e9})", true},
      {"promotion 0", R"({"document_ready":true,"current":{"promotion_id":"0","title":"杯"}})",
       false},
      {"promotion blank", R"({"document_ready":true,"current":{"promotion_id":" ","title":"杯"}})",
       false},
      {"title blank",
       "{\"document_ready\":true,\"current\":{\"promotion_id\":\"A\",\"title\":\"\xe3\x80\x80 \"}}",
       false},
      {"no product", R"({"document_ready":true})", false},
  };
  for (const auto& c : cases) {
    auto d = read(c.json);
    // Every text here must read well, so a false result comes from the capturing rule and not from
    // a failed read.
    ASSERT_TRUE(d) << c.name << ": " << d.error().message;
    EXPECT_EQ(d->is_capturing_product(), c.capturing) << c.name;
  }
}

}  // namespace
}  // namespace plumacast::product
