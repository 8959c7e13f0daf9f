/*
 * Feeds the reducer hand-made messages and page samples at chosen nanosecond times and checks when
 * it confirms a product switch, what it remembers and how its stored JSON form is read back. A
 * switch needs either a queued message whose product the page then shows for 150 ms, or three page
 * samples that span 1000 ms. run() plays a timeline through accept_message, observe_page and
 * degrade; the other tests use the reducer directly. Times are plain arguments, so nothing sleeps
 * and limits can be met exactly.
 */
#include "plumacast/product/observer/reducer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plumacast::product {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
// The backend clock runs ahead of the page clock, so a switch's
// event_monotonic_ns shows which step it came from.
constexpr std::uint64_t kBackendOffset = 7'000'000'000'000;

// The defaults form a message the reducer accepts as evidence: this method together with msg_type
// 2. received_at carries the promotion, so a confirmed switch shows which message it came from.
product::observer::BrowserMessage shopping(const std::string& promotion,
                                           const std::string& msg_id = "") {
  product::observer::BrowserMessage m;
  m.received_at = "msg@" + promotion;
  m.performance_ms = 1.0;
  m.method = "WebcastLiveShoppingMessage";
  m.msg_type = 2;
  m.promotion_id = promotion;
  m.room_id = "room";
  m.msg_id = msg_id;
  return m;
}

product::observer::BrowserProduct product(const std::string& promotion,
                                          const std::string& title = "保温杯") {
  product::observer::BrowserProduct p;
  p.promotion_id = promotion;
  p.title = title;
  return p;
}

// One step of a timeline: a message ('m'), a page sample of a promotion
// ('p'), a sample without a usable product ('n') or a degrade ('d').
struct Step {
  // There is also 'b', a page sample whose title is only whitespace. Anything but 'm' and 'd' ends
  // in observe_page, with no product unless the kind is 'p' or 'b'.
  char kind;
  std::uint64_t ns;
  std::string promotion;
};

// step is the index of the sample that confirmed the switch, while event_monotonic_ns is the time
// of the message or first page sample behind it, so the two can lie apart.
struct Confirmed {
  std::size_t step;
  std::string method;
  std::int64_t msg_type;
  std::string received_at;
  std::uint64_t event_monotonic_ns;
};

std::vector<Confirmed> run(product::observer::ProductStateReducer& r,
                           const std::vector<Step>& steps) {
  std::vector<Confirmed> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::uint64_t mono = kBackendOffset + s.ns;
    if (s.kind == 'm') {
      // accept_message takes the backend time before the page time, observe_page the other way
      // round. Both are plain 64-bit numbers, so a swap would compile; the offset makes it show up
      // in the results.
      r.accept_message(shopping(s.promotion), mono, s.ns);
    } else if (s.kind == 'd') {
      r.degrade();
    } else {
      std::optional<product::observer::BrowserProduct> p;
      if (s.kind == 'p') p = product(s.promotion);
      if (s.kind == 'b') p = product(s.promotion, " \t");
      auto sw = r.observe_page(p, s.ns, mono, "page@" + std::to_string(s.ns / kMs));
      if (sw) {
        out.push_back({i, sw->message.method, sw->message.msg_type, sw->message.received_at,
                       sw->event_monotonic_ns});
        // A page-only switch has no message behind it, so the reducer makes one up: it takes the
        // promotion from the sample and leaves page time, room and message id at their empty
        // values.
        if (sw->message.method == "PageCurrentPromotion") {
          EXPECT_EQ(sw->message.performance_ms, 0.0);
          EXPECT_EQ(sw->message.room_id, "");
          EXPECT_EQ(sw->message.msg_id, "");
          EXPECT_EQ(sw->message.promotion_id, sw->product.promotion_id);
        }
      }
    }
  }
  return out;
}

struct Timeline {
  const char* name;
  std::vector<Step> steps;
  std::vector<Confirmed> expected;
};

const std::string kMsg = "WebcastLiveShoppingMessage";
const std::string kPage = "PageCurrentPromotion";

// The first case traced: the message at 0 first matches at 100 ms; at 249 ms the match has lasted
// 149 ms, at 250 ms exactly 150, so step 3 confirms. For pages alone, 0/400/800 ms has three
// samples but too little span, and 0/1000/1000 ms has the span but only two distinct times.
TEST(ProductStateReducer, Timelines) {
  const std::uint64_t s8 = 8'000'000'000;
  // Where the message wins, the page run is complete at 1000 ms and the message has matched for
  // 300 ms; the expected time of 600 ms shows that the message was taken. In the last case A first
  // matches at exactly 15 s and expires one nanosecond later, before 150 ms are reached.
  const std::vector<Timeline> cases = {
      {"message confirmed at 150 ms after first match",
       {{'m', 0, "A"}, {'p', 100 * kMs, "A"}, {'p', 249 * kMs, "A"}, {'p', 250 * kMs, "A"}},
       {{3, kMsg, 2, "msg@A", kBackendOffset}}},
      {"149 ms is not enough", {{'m', 0, "A"}, {'p', 100 * kMs, "A"}, {'p', 249 * kMs, "A"}}, {}},
      {"another product between restarts the match",
       {{'m', 0, "A"},
        {'p', 100 * kMs, "A"},
        {'p', 200 * kMs, "B"},
        {'p', 300 * kMs, "A"},
        {'p', 450 * kMs, "A"}},
       {{4, kMsg, 2, "msg@A", kBackendOffset}}},
      {"one matching sample never confirms", {{'m', 0, "A"}, {'p', 14'000 * kMs, "A"}}, {}},
      {"page only at 0/500/1000 ms",
       {{'p', 0, "A"}, {'p', 500 * kMs, "A"}, {'p', 1000 * kMs, "A"}},
       {{2, kPage, 2, "page@0", kBackendOffset}}},
      {"page only 0/400/800 ms waits for 1000 ms",
       {{'p', 0, "A"}, {'p', 400 * kMs, "A"}, {'p', 800 * kMs, "A"}, {'p', 1000 * kMs, "A"}},
       {{3, kPage, 2, "page@0", kBackendOffset}}},
      {"same page time counts once",
       {{'p', 0, "A"}, {'p', 1000 * kMs, "A"}, {'p', 1000 * kMs, "A"}},
       {}},
      {"samples 8 s apart keep one run",
       {{'p', 0, "A"}, {'p', s8, "A"}, {'p', 2 * s8, "A"}},
       {{2, kPage, 2, "page@0", kBackendOffset}}},
      {"samples 8 s + 1 ns apart restart the run",
       {{'p', 0, "A"}, {'p', s8 + 1, "A"}, {'p', 2 * s8 + 2, "A"}},
       {}},
      {"a sample without product ends the run",
       {{'p', 0, "A"},
        {'p', 500 * kMs, "A"},
        {'n', 600 * kMs, ""},
        {'p', 1000 * kMs, "A"},
        {'p', 1100 * kMs, "A"}},
       {}},
      {"a blank title ends the run and the match",
       {{'m', 0, "A"}, {'p', 100 * kMs, "A"}, {'b', 200 * kMs, "A"}, {'p', 260 * kMs, "A"}},
       {}},
      {"degraded samples are not evaluated",
       {{'m', 0, "A"}, {'d', 0, ""}, {'p', 0, "A"}, {'p', 500 * kMs, "A"}, {'p', 1000 * kMs, "A"}},
       {}},
      {"message wins over page-only in the same sample",
       {{'p', 0, "A"},
        {'p', 500 * kMs, "A"},
        {'m', 600 * kMs, "A"},
        {'p', 700 * kMs, "A"},
        {'p', 1000 * kMs, "A"}},
       {{4, kMsg, 2, "msg@A", kBackendOffset + 600 * kMs}}},
      {"15 s keeps, 15 s + 1 ns expires",
       {{'m', 0, "A"},
        {'p', 15'000 * kMs, "A"},
        {'m', 15'000 * kMs, "B"},
        {'p', 15'000 * kMs + 1, "A"},
        {'p', 15'200 * kMs, "A"}},
       {}},
  };
  for (const auto& c : cases) {
    auto r = product::observer::ProductStateReducer::new_reducer("");
    auto got = run(r, c.steps);
    // Fatal, because the loop below indexes expected by the positions in got.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].step, c.expected[i].step) << c.name;
      EXPECT_EQ(got[i].method, c.expected[i].method) << c.name;
      EXPECT_EQ(got[i].msg_type, c.expected[i].msg_type) << c.name;
      EXPECT_EQ(got[i].received_at, c.expected[i].received_at) << c.name;
      EXPECT_EQ(got[i].event_monotonic_ns, c.expected[i].event_monotonic_ns) << c.name;
    }
  }
}

TEST(ProductStateReducer, ExpiryAndGapCounters) {
  auto r = product::observer::ProductStateReducer::new_reducer("");
  ASSERT_TRUE(r.accept_message(shopping("A"), 0, 0));
  // The page shows X, so the candidate for A never matches and only its age decides: kept at
  // exactly 15 s, removed and counted one nanosecond later.
  r.observe_page(product("X"), 15'000 * kMs, 0, "");
  EXPECT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.expired_candidates, 0u);
  r.observe_page(product("X"), 15'000 * kMs + 1, 0, "");
  EXPECT_TRUE(r.pending.empty());
  EXPECT_EQ(r.expired_candidates, 1u);

  auto g = product::observer::ProductStateReducer::new_reducer("");
  g.observe_page(product("A"), 0, 0, "");
  g.observe_page(product("A"), 8'000'000'000, 0, "");
  EXPECT_EQ(g.page_gap_resets, 0u);
  EXPECT_EQ(g.page->observations, 2u);
  // 16,000,000,001 minus 8,000,000,000 is one nanosecond over 8 s, so this counts as a gap,
  // although the new product would have ended the run too.
  g.observe_page(product("B"), 16'000'000'001, 0, "");
  EXPECT_EQ(g.page_gap_resets, 1u);
  EXPECT_EQ(g.page->promotion_id, "B");
  EXPECT_EQ(g.page->observations, 1u);
}

TEST(ProductStateReducer, MessageEvidenceAndDeduplication) {
  auto r = product::observer::ProductStateReducer::new_reducer("C");
  product::observer::BrowserMessage other_type = shopping("A", "x1");
  other_type.msg_type = 1;
  product::observer::BrowserMessage other_method = shopping("A", "x2");
  other_method.method = "WebcastProductChangeMessage";
  for (const auto& m : {other_type, other_method, shopping("", "x3"), shopping("0", "x4")}) {
    EXPECT_FALSE(r.accept_message(m, 0, 0)) << m.msg_id;
  }
  // A rejected message does not use up its id; the same id is still new if a valid message brings
  // it later.
  EXPECT_TRUE(r.seen_msg_ids().empty());
  EXPECT_TRUE(r.accept_message(shopping(" 0", "x5"), 0, 0));  // not trimmed

  // Already confirmed: true, nothing queued, degraded left as it was, id kept.
  r.degrade();
  EXPECT_TRUE(r.accept_message(shopping("C", "c1"), 0, 0));
  // The candidate " 0" queued above is gone too, so it did not outlive the degrade and this
  // message.
  EXPECT_TRUE(r.pending.empty());
  EXPECT_TRUE(r.degraded);
  EXPECT_EQ(r.seen_msg_ids().back(), "c1");
  EXPECT_FALSE(r.accept_message(shopping("Z", "c1"), 0, 0));  // seen, whatever it names

  // An empty msg_id is never a duplicate; queuing clears degraded.
  EXPECT_TRUE(r.accept_message(shopping("A"), 0, 0));
  EXPECT_FALSE(r.degraded);
  // The same promotion as the newest candidate: true is returned, but the waiting candidate stands
  // for both.
  EXPECT_TRUE(r.accept_message(shopping("A"), 5, 5));
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].first_seen_ns, 0u);  // the newest candidate kept its times

  // With another candidate in between, a repeat replaces the older one.
  EXPECT_TRUE(r.accept_message(shopping("B"), 7, 7));
  EXPECT_TRUE(r.accept_message(shopping("A"), 9, 9));
  ASSERT_EQ(r.pending.size(), 2u);
  EXPECT_EQ(r.pending[0].message.promotion_id, "B");
  EXPECT_EQ(r.pending[1].message.promotion_id, "A");
  EXPECT_EQ(r.pending[1].first_seen_ns, 9u);
  EXPECT_EQ(r.pending[1].match_count, 0u);
}

TEST(ProductStateReducer, BoundedMemories) {
  auto r = product::observer::ProductStateReducer::new_reducer("");
  // P0 to P128 are 129 different promotions, one more than fits, so P0 is dropped as the oldest
  // and counted.
  for (int i = 0; i < 129; ++i) r.accept_message(shopping("P" + std::to_string(i)), 0, 0);
  EXPECT_EQ(r.pending.size(), 128u);
  EXPECT_EQ(r.pending_overflow, 1u);
  EXPECT_EQ(r.pending.front().message.promotion_id, "P1");

  auto d = product::observer::ProductStateReducer::new_reducer("");
  // All name A, so only ids pile up and the candidates do not. The memory keeps 500, and m500
  // pushes out m0.
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(d.accept_message(shopping("A", "m" + std::to_string(i)), 0, 0));
  }
  EXPECT_EQ(d.seen_msg_ids().size(), 500u);
  EXPECT_TRUE(d.accept_message(shopping("A", "m0"), 0, 0));  // forgotten, new again
  EXPECT_FALSE(d.accept_message(shopping("A", "m500"), 0, 0));
}

TEST(ProductStateReducer, ConfirmedPromotionStillTracksRunAndMatches) {
  auto r = product::observer::ProductStateReducer::new_reducer("A");
  // A is already confirmed, so the samples of it below give no switch, yet they go on counting as
  // a run. The candidate for B stays queued without a match.
  r.accept_message(shopping("B"), 0, 0);
  EXPECT_FALSE(r.observe_page(product("A"), 0, 0, "x"));
  EXPECT_EQ(r.page->promotion_id, "A");
  EXPECT_FALSE(r.observe_page(product("A"), 2000 * kMs, 0, "x"));
  EXPECT_EQ(r.page->observations, 2u);
  EXPECT_EQ(r.pending[0].match_count, 0u);
}

TEST(ProductStateReducer, StoredFormRoundTrip) {
  auto r = product::observer::ProductStateReducer::new_reducer("A");
  r.accept_message(shopping("B", "m1"), 11, 12);
  r.accept_message(shopping("C", "m2"), 13, 14);
  r.observe_page(product("B"), 20, 21, "2026-01-01T00:00:00.000Z");
  r.degraded = true;
  r.expired_candidates = 3;
  // The largest 64-bit value, which would lose digits if it went through a double.
  r.pending_overflow = 18446744073709551615u;
  r.page_gap_resets = 5;
  const std::string text = base::json::to_string(r);
  EXPECT_EQ(text.find(" "), std::string::npos);
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed);
  product::observer::ProductStateReducer back;
  ASSERT_TRUE(read_into(back, *parsed));
  EXPECT_TRUE(back.same_stored(r));
  // Seen ids are not part of the stored form, so after reading it back the id of a message
  // received before counts as new.
  EXPECT_TRUE(back.seen_msg_ids().empty());
  EXPECT_EQ(base::json::to_string(back), text);
}

TEST(ProductStateReducer, StoredFormReadingRules) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  const std::string cand =
      R"({"message":{},"event_monotonic_ns":1,"first_seen_ns":2,"last_match_ns":3,"match_count":1})";
  // In array form the fields are read by position, with degraded fourth; four elements suffice
  // because the counters after it may be absent, while three leave degraded out. A match_count of
  // 256 is one above the largest value of its 8 bits.
  const std::vector<Case> cases = {
      {"counters absent", R"({"confirmed_promotion_id":"","pending":[],"degraded":false})", ""},
      {"page null", R"({"confirmed_promotion_id":"","pending":[],"page":null,"degraded":true})",
       ""},
      {"degraded absent", R"({"confirmed_promotion_id":"","pending":[]})",
       "missing field `degraded`"},
      {"duplicate key",
       R"({"confirmed_promotion_id":"","pending":[],"degraded":false,"degraded":true})",
       "duplicate field `degraded`"},
      {"pending null", R"({"confirmed_promotion_id":"","pending":null,"degraded":false})",
       "invalid type: null, expected a sequence"},
      {"candidate without match_count",
       R"({"confirmed_promotion_id":"","pending":[{"message":{},"event_monotonic_ns":1,"first_seen_ns":2,"last_match_ns":3}],"degraded":false})",
       "missing field `match_count`"},
      {"match_count too wide",
       R"({"confirmed_promotion_id":"","pending":[{"message":{},"event_monotonic_ns":1,"first_seen_ns":2,"last_match_ns":3,"match_count":256}],"degraded":false})",
       "invalid value: integer `256`, expected u8"},
      {"candidate ok",
       R"({"confirmed_promotion_id":"","pending":[)" + cand + R"(],"degraded":false})", ""},
      {"array form of four", R"(["",[],null,false])", ""},
      {"array form of three", R"(["",[],null])",
       "invalid length 3, expected struct ProductStateReducer with 7 elements"},
      {"page short array",
       R"({"confirmed_promotion_id":"","pending":[],"page":["A",1],"degraded":false})",
       "invalid length 2, expected struct PendingPage with 6 elements"},
      {"candidate wrong type", R"({"confirmed_promotion_id":"","pending":[1],"degraded":false})",
       "invalid type: integer `1`, expected struct PendingCandidate"},
      {"reducer wrong type", "true",
       "invalid type: boolean `true`, expected struct ProductStateReducer"},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed even with a duplicate key, so that the refusal comes from read_into,
    // whose exact text is checked.
    auto v = base::json::parse(c.json);
    ASSERT_TRUE(v) << c.name;
    product::observer::ProductStateReducer r;
    auto st = read_into(r, *v);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace plumacast::product
