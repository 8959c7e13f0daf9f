/*
 * Checks how BrowserDrain::from_text turns JSON text into a drain and what is_capturing_product
 * concludes from the result. The tests send their text through read, then compare either the
 * filled fields or the error message, so the wording of an error is part of the contract. The
 * reader tests cover defaults, null against missing fields, records written as arrays, and size
 * limits. The capture table also starts from JSON, so a change in the reader can fail it too. The
 * tests share no state and can run in any order.
 */
#include "plumacast/product/drain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumacast::product {
namespace {

Result<BrowserDrain> read(const std::string& text) {
  return BrowserDrain::from_text(text);
}

TEST(DrainReader, EmptyObjectTakesEveryDefault) {
  auto d = read("{}");
  ASSERT_TRUE(d) << d.error().message;
  BrowserDrain expected;
  EXPECT_EQ(*d, expected);
  // The comparison above would still pass if the struct and the reader changed a default together;
  // these checks pin the values themselves, above all that online starts as true.
  EXPECT_TRUE(d->online);
  EXPECT_FALSE(d->document_ready);
  EXPECT_FALSE(d->delivery);
  EXPECT_FALSE(d->current);
  EXPECT_FALSE(d->is_capturing_product());
}

// One text and its outcome. The name only labels a failure, and a non-empty error is compared as a
// whole message, not as a fragment.
struct ReadCase {
  const char* name;
  std::string json;
  std::string error;  // empty: the read succeeds
};

TEST(DrainReader, EdgeCases) {
  // Gives an entry its sequence, performance_ms and captured_at but no kind, so the case that uses
  // it must name kind as the missing field.
  const std::string entry_base = R"("sequence":1,"performance_ms":5,"captured_at":"t")";
  // Null is accepted for the optional delivery and catalog_index, but refused for probe_id,
  // subscriptions and entries. 4294967296 is 2^32, one more than a u32 holds. A fraction is
  // refused for an integer field even when its value is whole, as with 2.0. A product array may
  // stop after its first element, yet an empty one fails because promotion_id has no default, and
  // an eighth element is one too many.
  const std::vector<ReadCase> cases = {
      {"delivery null", R"({"delivery":null})", ""},
      {"delivery empty object", R"({"delivery":{}})", "missing field `through_sequence`"},
      {"catalog_index fraction", R"({"current":{"promotion_id":"1","catalog_index":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      {"catalog_index negative", R"({"current":{"promotion_id":"1","catalog_index":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"catalog_index too big", R"({"catalog":[{"promotion_id":"1","catalog_index":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"catalog_index null", R"({"current":{"promotion_id":"1","catalog_index":null}})", ""},
      {"product array of one", R"({"current":["7001"]})", ""},
      {"product empty array", R"({"current":[]})",
       "invalid length 0, expected struct BrowserProduct with 7 elements"},
      {"product array too long", R"({"current":["1","","","","","",null,1]})",
       "invalid length 8, expected fewer elements in array"},
      {"product without id", R"({"current":{"title":"x"}})", "missing field `promotion_id`"},
      {"message with event_name", R"({"messages":[{"event_name":"x","msg_type":2}]})", ""},
      {"message not a record", R"({"messages":[true]})",
       "invalid type: boolean `true`, expected struct BrowserMessage"},
      {"msg_type fraction", R"({"messages":[{"msg_type":2.0}]})",
       "invalid type: floating point `2.0`, expected i64"},
      {"drain not a record", "42", "invalid type: integer `42`, expected struct BrowserDrain"},
      {"text null", R"({"probe_id":null})", "invalid type: null, expected a string"},
      {"subscriptions null", R"({"subscriptions":null})",
       "invalid type: null, expected a sequence"},
      {"entry without kind",
       R"({"delivery":{"through_sequence":1,"catalog_revision":0,"entries":[{)" + entry_base +
           "}]}}",
       "missing field `kind`"},
      {"entry as short array",
       R"({"delivery":{"through_sequence":1,"catalog_revision":0,"entries":[[1,"page",5]]}})",
       "invalid length 3, expected struct Entry with 8 elements"},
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
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(d) << c.name << ": " << d.error().message;
    } else {
      // Stops the test here because the next line calls error(), which needs a failed read. Cases
      // after a wrongly accepted text are then not run.
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message, c.error) << c.name;
    }
  }
}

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
  // The first entry carries only a product and the second only a message; the absent one must stay
  // empty instead of becoming a default record.
  EXPECT_FALSE(e[0].message);
  EXPECT_EQ(e[0].product->catalog_index, std::nullopt);
  EXPECT_FALSE(e[1].eligible);
  EXPECT_FALSE(e[1].product);
  EXPECT_EQ(e[1].message->msg_type, 2);
  // The entry around this message has performance_ms 2, but the message gives none of its own: it
  // takes its default of 0.0 and does not inherit the outer value.
  EXPECT_EQ(e[1].message->performance_ms, 0.0);
  EXPECT_EQ(d->delivery->dropped_entries, 0u);
  BrowserProduct only_id;
  only_id.promotion_id = "7001";
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves that current was read. The one-element array must equal a product with just its id set.
  EXPECT_EQ(d->current, only_id);
}

// Elements are matched by position: the fourth is performance_ms and the sixth document_ready. A
// field inserted earlier in the declaration would shift these values. online lies past the end of
// the array and keeps its default, true.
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
  // Braces around blanks form a valid empty object, so nothing but the length, one byte over the
  // limit, can cause the failure.
  std::string huge(kMaxDrainBytes + 1, ' ');
  huge[0] = '{';
  huge[huge.size() - 1] = '}';
  auto d = read(huge);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            "invalid length 16777217, expected a drain of at most 16777216 bytes");

  const std::string title(4097, 'x');
  d = read(R"({"current":{"promotion_id":"1","title":")" + title + "\"}}");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "invalid length 4097, expected a string of at most 4096 bytes");
  // Exactly 4096 bytes must still be accepted, which together with the 4097 case fixes the limit
  // from both sides.
  d = read(R"({"current":{"promotion_id":"1","title":")" + std::string(4096, 'x') + "\"}}");
  EXPECT_TRUE(d) << d.error().message;

  // Joins n copies of an item into a JSON array: n = 2 with {} gives [{},{}].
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
  // Items are the smallest valid ones, so that the count alone decides: a catalog product needs
  // its promotion_id, while a message may be empty. A list of max items is read, and max + 1
  // fails.
  for (const auto& b : std::vector<Bound>{{"catalog", 4096, R"({"promotion_id":"1"})"},
                                          {"messages", 1024, "{}"},
                                          {"subscriptions", 16, "\"a\""}}) {
    EXPECT_TRUE(read("{\"" + b.key + "\":" + list(b.max, b.item) + "}")) << b.key;
    auto over = read("{\"" + b.key + "\":" + list(b.max + 1, b.item) + "}");
    ASSERT_FALSE(over) << b.key;
    EXPECT_NE(over.error().message.find("invalid length " + std::to_string(b.max + 1)),
              std::string::npos)
        << over.error().message;
  }

  // Two million bytes stay below the drain's size limit, so that limit is not what stops this
  // text. The reader has to return an error for the deep nesting instead of running out of stack.
  std::string deep(1'000'000, '[');
  EXPECT_FALSE(read(deep + std::string(1'000'000, ']')));
}

TEST(DrainCapture, AgeAndProductTable) {
  struct Case {
    const char* name;
    std::string json;
    bool capturing;
  };
  // Leaves online out on purpose: its default of true is what lets the plain case count as
  // capturing.
  const std::string good = R"("document_ready":true,"current":{"promotion_id":"A","title":"杯"})";
  // Socket state and age matter only when websocket_known is true; without it, even a closed
  // socket with an age of 1e9 changes nothing. A known open socket needs an age from 0 up to but
  // not including 90000: 89999.9 passes, 90000 and -1 do not, and an absent age passes. The blank
  // title begins with the bytes of U+3000, the ideographic space, so blank covers more than ASCII
  // spaces.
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
    // A false answer must come from the capture rule, so the text itself has to be read without
    // error first.
    ASSERT_TRUE(d) << c.name << ": " << d.error().message;
    EXPECT_EQ(d->is_capturing_product(), c.capturing) << c.name;
  }
}

}  // namespace
}  // namespace plumacast::product
