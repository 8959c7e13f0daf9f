/*
 * Checks how a delivery checkpoint is written as JSON, kept in a table row and loaded back, and
 * what receipt is made from it. A State goes through write_delivery_state into a row,
 * load_delivery_state turns the row into a DeliveryCache with revision, probe id and state, and
 * receipt_argument gives that cache's receipt as text. Rows inserted raw with sql() are seen by
 * loads through store(), which is how damaged rows are tried. The last test covers the separate
 * retry row.
 */
#include "plumacast/product/observer/delivery_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../product_fixture.hpp"
#include "plumacast/store/product_delivery.hpp"

namespace plumacast::product_test {
namespace {

using product::observer::DeliveryCache;
using product::observer::State;

using DeliveryStateTest = ProductStoreTest;

// A failed write is recorded without stopping the test, and the caller then goes on with an empty
// text.
std::string stored(const State& s) {
  auto text = product::observer::write_delivery_state(s);
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

TEST_P(DeliveryStateTest, NoRowGivesAFreshStateAndReceiptNull) {
  auto cache = product::observer::load_delivery_state(store(), "s1", "before");
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_TRUE(cache->loaded);
  // A missing revision is what tells "no row yet" apart from a loaded checkpoint, since loaded is
  // true in both cases. The last argument of the load seeds the confirmed promotion of the fresh
  // state.
  EXPECT_FALSE(cache->revision);
  EXPECT_EQ(cache->probe_id, "");
  EXPECT_EQ(cache->state.reducer.confirmed_promotion_id, "before");
  EXPECT_TRUE(cache->state.same_stored(State::fresh("before")));
  EXPECT_FALSE(product::observer::receipt_of(*cache));
  EXPECT_EQ(product::observer::receipt_argument(*cache), "null");
}

TEST_P(DeliveryStateTest, StoredFormRoundTripsAndDropsUnknownKeys) {
  State s = State::fresh("A");
  s.counters.saved = 4;
  // The largest unsigned 64-bit value: it would not survive a trip through a signed integer or a
  // double.
  s.counters.stopped_entries = 18446744073709551615u;
  s.last_sequence = 11;
  s.catalog_revision = 2;
  s.last_page_id = "A";
  s.last_capture_at = std::string(kCapturedAt);
  const std::string text = stored(s);
  EXPECT_EQ(text.substr(0, 12), "{\"schema\":1,");
  auto back = product::observer::read_delivery_state(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->same_stored(s));

  std::string with_extra = text;
  // Position 1 is just after the opening brace, so the unknown key becomes the first member and
  // its trailing comma joins it to "schema". Writing the state again must give the old text
  // without that key.
  with_extra.insert(1, "\"future\":[1,2],");
  back = product::observer::read_delivery_state(with_extra);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(stored(*back), text);
}

TEST_P(DeliveryStateTest, BadRowsDoNotLoad) {
  const std::string unreadable = "商品接收检查点无法读取，未清理页面消息";
  const std::string inconsistent = "商品接收检查点不一致，未清理页面消息";
  State s = State::fresh("A");
  s.last_sequence = 11;
  const std::string good = stored(s);
  // Changes the first match only. If the writer's spacing or key order changes and the text is not
  // found, std::string::replace throws, so a case cannot pass by testing an unchanged row.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string revision;
    std::string last_sequence;
    std::string state_json;
    std::string error_prefix;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"good", "3", "11", good, ""},
      {"schema 2", "3", "11", replace("\"schema\":1", "\"schema\":2"), inconsistent},
      {"revision 0", "0", "11", good, inconsistent},
      {"revision negative", "-4", "11", good, inconsistent},
      {"column 12 vs state 11", "3", "12", good, inconsistent},
      {"last_capture_at missing", "3", "11", replace(",\"last_capture_at\":\"\"", ""),
       unreadable + ": missing field `last_capture_at`"},
      {"last_page_id null", "3", "11", replace("\"last_page_id\":\"\"", "\"last_page_id\":null"),
       unreadable + ": invalid type: null, expected a string"},
      {"doubled member", "3", "11", replace("{\"schema\":1", "{\"schema\":1,\"schema\":1"),
       unreadable + ": duplicate field `schema`"},
      {"text after the value", "3", "11", good + " x", unreadable},
      {"counter missing", "3", "11", replace("\"saved\":0,", ""),
       unreadable + ": missing field `saved`"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM product_delivery_checkpoints;");
    std::string escaped = c.state_json;
    // Revision and sequence are pasted as bare SQL numbers, which lets a case store 0 or -4. The
    // JSON goes between single quotes as it is, so no case may contain a single quote.
    sql("INSERT INTO product_delivery_checkpoints VALUES('s1'," + c.revision + ",'p1'," +
        c.last_sequence + ",0,'" + escaped + "','2026-03-01T10:00:00+00:00');");
    // The fallback id differs from the stored "A", so the check below proves that a stored state
    // wins over it.
    auto cache = product::observer::load_delivery_state(store(), "s1", "ignored");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(cache) << c.name << ": " << cache.error().message;
      EXPECT_EQ(cache->revision, 3u) << c.name;
      EXPECT_EQ(cache->probe_id, "p1");
      EXPECT_EQ(cache->state.reducer.confirmed_promotion_id, "A");
    } else {
      ASSERT_FALSE(cache) << c.name;
      // Compares the start of the message only, so "text after the value" can leave the parser's
      // detail open while the field cases spell theirs out.
      EXPECT_EQ(cache.error().message.substr(0, c.error_prefix.size()), c.error_prefix)
          << c.name << ": " << cache.error().message;
    }
  }
}

TEST_P(DeliveryStateTest, ReceiptIsTheCompactTextOfTheStoredCheckpoint) {
  State s = State::fresh("before");
  s.last_sequence = 7;
  s.catalog_revision = 3;
  // The sequence column repeats the 7 inside the state, because a row whose column and state
  // disagree is refused on load, as with 12 against 11 above.
  store::DeliveryCheckpoint c{"s1", 1, "p1", 7, 3, stored(s)};
  ASSERT_TRUE(store::commit_product_delivery(store(), std::nullopt, c, {}, {}));
  auto cache = product::observer::load_delivery_state(store(), "s1", "before");
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(product::observer::receipt_argument(*cache),
            R"({"probe_id":"p1","through_sequence":7,"catalog_revision":3})");
  // A page-made probe id is escaped by the writer, never pasted.
  EXPECT_EQ(product::observer::write_receipt({"a\"b\\</script>", 1, 2}),
            R"({"probe_id":"a\"b\\</script>","through_sequence":1,"catalog_revision":2})");
}

// Each number keeps its own maximum: (9, 2) followed by (5, 4) gives (9, 4), not one of the two
// pairs. The start time stays that of the first call.
TEST_P(DeliveryStateTest, RetryRowKeepsTheFirstStartAndTheHighestNumbers) {
  ASSERT_TRUE(store::mark_delivery_retry(store(), "s1", "p1", 9, 2, "2026-03-01T10:00:01+00:00"));
  ASSERT_TRUE(store::mark_delivery_retry(store(), "s1", "p1", 5, 4, "2026-03-01T10:00:02+00:00"));
  auto row = store::get_delivery_retry(store(), "s1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (store::DeliveryRetry{"p1", 9, 4, "2026-03-01T10:00:01+00:00"}));
  // Another probe does not take over an existing retry row, even with higher numbers.
  ASSERT_TRUE(store::mark_delivery_retry(store(), "s1", "p2", 50, 50, "2026-03-01T10:00:03+00:00"));
  row = store::get_delivery_retry(store(), "s1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (store::DeliveryRetry{"p1", 9, 4, "2026-03-01T10:00:01+00:00"}));
  // The column is a signed 64-bit integer, so an unsigned maximum is stored as 9223372036854775807
  // instead of wrapping to a negative number that would lose against the 9 already there.
  ASSERT_TRUE(store::mark_delivery_retry(store(), "s1", "p1", 18446744073709551615u, 0, "x"));
  EXPECT_EQ(sql("SELECT through_sequence FROM product_delivery_retries;"), "9223372036854775807\n");
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeliveryStateTest, ::testing::Values(store_test::Shape::fresh),
                         store_test::shape_name);

}  // namespace
}  // namespace plumacast::product_test
