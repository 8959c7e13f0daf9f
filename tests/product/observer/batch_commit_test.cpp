/*
 * Feeds hand-built page drains to commit_observer_batch and checks the returned outcome, the
 * in-memory cache and the stored rows against each other. The fixture keeps one DeliveryCache
 * between calls, so successive drains in a test act as successive deliveries of one session, and
 * new entries continue the sequence unless the probe id changes. The receipt time is fixed, so
 * expected event times follow from page milliseconds by plain arithmetic. Refused and failed
 * commits are judged by comparing cache and rows with their state beforehand. The last test covers
 * URL cleaning and the conversion of page time to nanoseconds.
 */
#include "plumacast/product/observer/batch_commit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../product_fixture.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/store/product_delivery.hpp"

namespace plumacast::product_test {
namespace {

using product::observer::DeliveryCache;
using product::observer::DeliveryOutcome;
using std::chrono::milliseconds;

// 500 s leaves room to subtract the drain time and the latency without wrapping the unsigned value
// below zero.
constexpr std::uint64_t kReceiptNs = 500'000'000'000;  // backend clock at receipt
constexpr std::uint64_t kMs = 1'000'000;

// Wall clock at receipt, given as a delay after the capture time. With no delay the latency
// correction is zero, so tests that don't care about it get event times from the page clock alone.
// Only whole seconds of the parsed time are used.
std::chrono::system_clock::time_point at_captured(milliseconds later = milliseconds(0)) {
  auto i = base::timefmt::parse_rfc3339(kCapturedAt);
  return std::chrono::system_clock::time_point(std::chrono::seconds(i->seconds)) + later;
}

// Holds the cache that successive commits share. A test that wants to act like a restarted backend
// has to replace cache_ itself, since nothing here resets it between calls.
class BatchCommitTest : public ProductStoreTest {
 protected:
  // Returns the raw result, for tests that expect a failure or need the stop flag. The cutoff is
  // on the backend's monotonic clock, in nanoseconds, not on the page's clock.
  base::Result<DeliveryOutcome> commit(const BrowserDrain& d,
                                       milliseconds latency = milliseconds(0), bool stop = false,
                                       std::uint64_t cutoff = 0) {
    return product::observer::commit_observer_batch(cache_, store(), "r1", "s1", d, kReceiptNs,
                                                    at_captured(latency), stop, cutoff);
  }
  // For batches that must be accepted. A failure is recorded with its message, then an empty
  // outcome is returned, so the test goes on to its next checks instead of reading a value that
  // isn't there.
  DeliveryOutcome committed(const BrowserDrain& d, milliseconds latency = milliseconds(0)) {
    auto r = commit(d, latency);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(DeliveryOutcome{});
  }
  // For batches that must be refused. An unexpected success gives an empty string, which can't
  // match an expected message, so the comparison at the call fails as well.
  std::string refusal(const BrowserDrain& d) {
    auto r = commit(d);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message;
  }
  // Orders by event time rather than by insertion, so the expected text also proves that the
  // computed times put the switches in the right order.
  std::string events() {
    return sql(
        "SELECT promotion_id||'/'||source_method||'/'||occurrence_no FROM product_events "
        "ORDER BY event_monotonic_ns,occurrence_no;");
  }
  DeliveryCache cache_;
};

TEST_P(BatchCommitTest, FirstBatchStoresSwitchesCatalogAndCheckpoint) {
  auto d = drain("p1", 5,
                 concat({page_run(1, 1000, product("A")),
                         {message(4, 2600, "B", "m1")},
                         {page(5, 2700, product("B"))}}),
                 3000);
  d.catalog = {product("A"), product("C")};
  d.delivery->catalog_revision = 2;
  auto out = committed(d);
  // One page-only switch; B's message waits for 150 ms of page evidence.
  ASSERT_EQ(out.events.size(), 1u);
  const auto& e = out.events[0];
  EXPECT_EQ(e.promotion_id, "A");
  EXPECT_EQ(e.source_method, "PageCurrentPromotion");
  EXPECT_EQ(e.source_msg_id, "");
  EXPECT_EQ(e.confidence, 0.82);
  EXPECT_EQ(e.occurrence_no, 1u);
  EXPECT_EQ(e.event_utc, kCapturedAt);
  // Page time is anchored at the drain: receipt minus the drain's 3000 ms gives the page's zero at
  // 497 s, and the run's first sample at 1000 ms lands at 498 s. The event takes the time of that
  // first sample, not of the one that confirmed it.
  EXPECT_EQ(e.event_monotonic_ns, kReceiptNs - 3000 * kMs + 1000 * kMs);
  EXPECT_EQ(e.observer_version, "vuroda-zirizur-eruduriz-5");
  // Numbers count the session's stored events, starting at 1.
  EXPECT_EQ(out.first_event_number, 1u);
  EXPECT_EQ(
      out.statistics_json,
      R"({"received_messages":1,"page_samples":4,"duplicate_messages":0,"page_changes":2,)"
      R"("saved":1,"pending":1,"expired":0,"rejected":0,"source_dropped":0,)"
      R"("sequence_gaps":0,"sample_errors":0,"pending_overflow":0,"page_gap_resets":0,)"
      R"("ignored_messages":0,"generation_discarded":0,"stopped_entries":0,"last_sequence":5})");
  EXPECT_FALSE(out.uncertain);
  EXPECT_EQ(sql("SELECT revision,probe_id,last_sequence,catalog_revision FROM "
                "product_delivery_checkpoints;"),
            "1|p1|5|2\n");
  // C was only listed in the catalog and never shown, yet it is stored. B was seen on the page but
  // is still unconfirmed and is not in the catalog, so it is absent.
  EXPECT_EQ(sql("SELECT promotion_id FROM product_catalog ORDER BY promotion_id;"), "A\nC\n");
  EXPECT_EQ(sql("SELECT last_confirmed_promotion_id FROM product_monitor_sessions;"), "A\n");
  // The receipt is built from the cache, which has moved on to sequence 5 with the commit.
  EXPECT_EQ(product::observer::receipt_argument(cache_),
            R"({"probe_id":"p1","through_sequence":5,"catalog_revision":2})");

  // The message is confirmed by the next batch's sample; the event has the
  // message's time and id.
  out = committed(drain("p1", 6, {page(6, 2900, product("B"))}, 3500, 2));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].source_method, "WebcastLiveShoppingMessage");
  EXPECT_EQ(out.events[0].source_msg_id, "m1");
  EXPECT_EQ(out.events[0].confidence, 0.92);
  EXPECT_EQ(out.events[0].event_utc, "2026-03-01T10:00:05.000Z");
  EXPECT_EQ(out.first_event_number, 2u);
  EXPECT_EQ(events(), "A/PageCurrentPromotion/1\nB/WebcastLiveShoppingMessage/1\n");
}

TEST_P(BatchCommitTest, RefusedBatchesStoreNothing) {
  // Leaves the stored last sequence at 4, the value that the order, end and regression cases below
  // are measured against.
  committed(drain("p1", 4, concat({page_run(1, 0, product("A")), {page(4, 1100, std::nullopt)}})));
  struct Case {
    const char* name;
    BrowserDrain d;
    std::string error;
  };
  BrowserDrain no_batch = drain("p1", 4, {});
  no_batch.delivery.reset();
  std::vector<Entry> many;
  // Sequences 5 to 1029 follow on from 4 without a hole and end at the drain's last sequence, so
  // the number of entries is the only thing wrong with this batch.
  for (std::uint64_t i = 5; i < 5 + 1025; ++i) many.push_back(page(i, 1, std::nullopt));
  BrowserDrain bad_clock = drain("p1", 4, {});
  bad_clock.performance_ms = -1;
  const std::vector<Case> cases = {
      {"no batch", no_batch, "商品可靠批次未就绪，页面消息未确认"},
      {"long probe", drain(std::string(129, 'p'), 4, {}), "商品批次格式不正确，未确认页面消息"},
      {"1025 entries", drain("p1", 1029, many), "商品批次格式不正确，未确认页面消息"},
      {"negative drain time", bad_clock, "商品批次格式不正确，未确认页面消息"},
      {"5, 5", drain("p1", 5, {page(5, 1, std::nullopt), page(5, 2, std::nullopt)}),
       "商品批次顺序不正确，未确认页面消息"},
      {"above through", drain("p1", 5, {page(6, 1, std::nullopt)}),
       "商品批次顺序不正确，未确认页面消息"},
      {"5, 6 through 8", drain("p1", 8, {page(5, 1, std::nullopt), page(6, 2, std::nullopt)}),
       "商品批次缺少末尾数据，未确认页面消息"},
      {"empty above last", drain("p1", 6, {}), "商品批次缺少末尾数据，未确认页面消息"},
      {"regression", drain("p1", 3, {}), "商品批次序列回退，未确认页面消息"},
  };
  // A dump of the database is compared after the loop, so a partial write by one of the refused
  // batches would show even in a table that has no check of its own.
  const std::string before = dump();
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.d), c.error) << c.name;
    EXPECT_EQ(cache_.revision, 1u) << c.name;
    EXPECT_EQ(cache_.state.last_sequence, 4u) << c.name;
  }
  EXPECT_EQ(dump(), before);

  // The same numbers are fine for a new installation: its generation starts at 0.
  auto out = committed(drain("p2", 3, page_run(1, 0, product("B"))));
  EXPECT_EQ(out.events.size(), 1u);
  EXPECT_EQ(cache_.probe_id, "p2");
}

TEST_P(BatchCommitTest, UnchangedBatchWritesNothing) {
  committed(drain("p1", 3, page_run(1, 0, product("A"))));
  const std::string before = dump();
  // The same drain again, as when the page hasn't yet seen the receipt. Sequences 1 to 3 are not
  // above the stored 3, so there is nothing to apply: no event, no new revision, and the event
  // number stays 0 because no event needs one.
  auto out = committed(drain("p1", 3, page_run(1, 0, product("A"))));
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.first_event_number, 0u);
  EXPECT_EQ(out.statistics_json, product::observer::statistics_json(cache_.state));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(cache_.revision, 1u);
}

TEST_P(BatchCommitTest, EntryProblemsAreCountedAndDegrade) {
  committed(
      drain("p1", 4, concat({page_run(1, 0, product("A")), {page(4, 1100, std::nullopt)}}), 5000));
  // 5, 7: one gap, degraded before 7.
  auto out =
      committed(drain("p1", 7, {page(5, 1500, product("A")), message(7, 1600, "B", "x")}, 5000));
  EXPECT_TRUE(out.uncertain);
  EXPECT_EQ(cache_.state.counters.sequence_gaps, 1u);
  EXPECT_EQ(cache_.state.reducer.pending.size(), 1u);  // queued after the degrade

  // A time after the drain's is refused; the next entry compares with 1600.
  out = committed(drain(
      "p1", 10,
      {page(8, 9000, product("A")), page(9, 1700, product("A")), page(10, 1650, product("A"))},
      5000));
  EXPECT_EQ(cache_.state.counters.rejected, 2u);
  EXPECT_TRUE(cache_.state.reducer.pending.empty());
  EXPECT_TRUE(cache_.state.reducer.degraded);

  // Another room, a repeated msg_id, an unknown kind, a message without a
  // message object, an unreadable wall-clock time, a 129-byte id.
  Entry no_object = message(15, 2050, "C", "y");
  no_object.message.reset();
  Entry bad_time = page(16, 2060, product("A"));
  bad_time.captured_at = "yesterday";
  Entry odd = page(14, 2040, product("A"));
  odd.kind = "odd";
  Entry long_id = page(17, 2070, product(std::string(129, '9')));
  out = committed(drain("p1", 17,
                        {message(11, 2000, "C", "z", "room-8"), message(12, 2010, "D", "m2"),
                         message(13, 2020, "D", "m2"), odd, no_object, bad_time, long_id},
                        5000));
  // A reference into cache_, so the checks after the next commit read the updated counters through
  // it.
  const auto& c = cache_.state.counters;
  EXPECT_EQ(c.duplicate_messages, 1u);
  // Two from the batch before, plus the other room, the unknown kind, the missing message object,
  // the unreadable time and the long id. The repeated m2 is counted as a duplicate and not here.
  EXPECT_EQ(c.rejected, 2u + 5u);
  // Messages are counted before they are checked: the one from room-8, both copies of m2 and the
  // one without its object make four, though only one of them is usable.
  EXPECT_EQ(c.received_messages, 1u + 4u);
  EXPECT_TRUE(cache_.state.reducer.degraded);
  EXPECT_TRUE(out.uncertain);
  // Rejected entries still move the sequence on. Otherwise the page would keep offering them again
  // and the session could not get past them.
  EXPECT_EQ(cache_.state.last_sequence, 17u);
  EXPECT_EQ(sql("SELECT last_sequence FROM product_delivery_checkpoints;"), "17\n");

  // Items the drain's reader left out: an entry holding only its place at
  // the batch's end, a catalog item, an entry without a readable sequence.
  Entry placeholder;
  placeholder.sequence = 18;
  placeholder.unreadable = true;
  auto with_odd_items = drain("p1", 18, {placeholder}, 5000);
  with_odd_items.unreadable_items = 1;
  with_odd_items.delivery->unreadable_entries = 1;
  out = committed(with_odd_items);
  // One each for the placeholder entry, the catalog item and the entry without a sequence.
  EXPECT_EQ(c.rejected, 7u + 3u);
  EXPECT_TRUE(out.uncertain);
  EXPECT_EQ(sql("SELECT last_sequence FROM product_delivery_checkpoints;"), "18\n");
}

TEST_P(BatchCommitTest, ClockBaseLatencyAndStopCutoff) {
  struct Case {
    const char* name;
    milliseconds latency;
    std::uint64_t shift_ns;
  };
  int round = 0;
  for (const auto& c : std::vector<Case>{{"3 s", milliseconds(3000), 3000 * kMs},
                                         {"11 s ignored", milliseconds(11000), 0},
                                         {"negative ignored", milliseconds(-2000), 0}}) {
    DeliveryCache fresh;
    cache_ = fresh;
    // Clearing the cache alone isn't enough. The stored checkpoint would be loaded back, and
    // sequences 1 to 3 would count as already handled.
    sql("DELETE FROM product_events; DELETE FROM product_delivery_checkpoints;");
    const std::string promotion = "L" + std::to_string(++round);
    auto out = committed(drain("p1", 3, page_run(1, 1000, product(promotion)), 4000), c.latency);
    ASSERT_EQ(out.events.size(), 1u) << c.name;
    // For 3 s the event is at 500 - 4 - 3 + 1 = 494 s. A delay of 11 s or a negative one is not
    // believed and shifts nothing, which gives 497 s.
    EXPECT_EQ(out.events[0].event_monotonic_ns, kReceiptNs - 4000 * kMs - c.shift_ns + 1000 * kMs)
        << c.name;
  }

  DeliveryCache fresh;
  cache_ = fresh;
  sql("DELETE FROM product_events; DELETE FROM product_delivery_checkpoints;");
  const std::uint64_t base = kReceiptNs - 4000 * kMs;
  // The page's zero is at 496 s and the cutoff at 497.5 s. The run's last sample, at 2000 ms,
  // falls at 498 s and is counted as stopped. The two samples left don't confirm a switch, yet the
  // sequence still advances to 3.
  auto out = commit(drain("p1", 3, page_run(1, 1000, product("B")), 4000), milliseconds(0), true,
                    base + 1500 * kMs);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->events.empty());
  EXPECT_EQ(cache_.state.counters.stopped_entries, 1u);
  EXPECT_EQ(cache_.state.last_sequence, 3u);
}

TEST_P(BatchCommitTest, OccurrencesTitlesAndLinks) {
  committed(drain("p1", 3, page_run(1, 0, product("A"))));
  std::string title;
  for (int i = 0; i < 400; ++i) title += "品";
  // 401 characters with the leading space: enough to show that the catalog trims and cuts to 300
  // characters while the event keeps the title whole.
  BrowserProduct t = product("T", " " + title);
  t.detail_url = "ftp://example.com/x";
  t.cover_url = "HTTPS://Img.Example.com/a b.jpg";
  auto out = committed(drain("p1", 12,
                             concat({page_run(4, 2000, product("B")), page_run(7, 3100, t),
                                     page_run(10, 4200, product("B"))}),
                             6000));
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(events(),
            "A/PageCurrentPromotion/1\nB/PageCurrentPromotion/1\nT/PageCurrentPromotion/1\n"
            "B/PageCurrentPromotion/2\n");
  EXPECT_EQ(out.events[1].title, " " + title);
  EXPECT_EQ(out.events[1].detail_url, "");
  EXPECT_EQ(out.events[1].cover_url, "https://img.example.com/a%20b.jpg");
  EXPECT_EQ(sql("SELECT length(title),detail_url FROM product_catalog WHERE promotion_id='T';"),
            "300|\n");
  EXPECT_EQ(sql("SELECT length(title),detail_url FROM product_events WHERE promotion_id='T';"),
            "401|\n");

  // Two switches to A in one batch, one A event stored before: 2 and 3,
  // counted on in memory.
  out = committed(drain("p1", 21,
                        concat({page_run(13, 6100, product("A")), page_run(16, 7200, product("C")),
                                page_run(19, 8300, product("A"))}),
                        10000));
  EXPECT_EQ(sql("SELECT group_concat(occurrence_no) FROM (SELECT occurrence_no FROM "
                "product_events WHERE promotion_id='A' ORDER BY occurrence_no);"),
            "1,2,3\n");
  // Four events were stored before this batch, so its first one is the fifth of the session.
  EXPECT_EQ(out.first_event_number, 5u);
}

TEST_P(BatchCommitTest, RetryRows) {
  committed(drain("p1", 3, page_run(1, 0, product("A"))));
  // Marks p1 as owing a resend up to sequence 20, while the checkpoint stands at 3.
  ASSERT_TRUE(store::mark_delivery_retry(store(), "s1", "p1", 20, 0, "2026-03-01T09:59:00+00:00"));
  std::vector<Entry> upto15, upto20;
  for (std::uint64_t i = 4; i <= 20; ++i)
    (i <= 15 ? upto15 : upto20).push_back(page(i, 100.0 + i, std::nullopt));
  // Valid in itself, but it stops at 15, short of the 20 awaited. The refusal keeps the checkpoint
  // at 3, so the full batch below has to start from 4 again.
  EXPECT_EQ(refusal(drain("p1", 15, upto15)), "商品重传批次尚未完整，保留等待重传状态");
  EXPECT_EQ(sql("SELECT count(*) FROM product_delivery_retries;"), "1\n");
  auto out = committed(drain("p1", 20, concat({upto15, upto20})));
  EXPECT_TRUE(out.recovered);
  EXPECT_FALSE(out.uncertain);
  EXPECT_EQ(sql("SELECT count(*) FROM product_delivery_retries;"), "0\n");

  // A retry row of an installation that is gone: stored, but uncertain from
  // that row's start.
  ASSERT_TRUE(store::mark_delivery_retry(store(), "s1", "old", 99, 0, "2026-03-01T09:58:00+00:00"));
  out = committed(drain("p1", 20, {}));
  EXPECT_TRUE(out.uncertain);
  EXPECT_FALSE(out.recovered);
  EXPECT_EQ(out.gap_started_at, "2026-03-01T09:58:00+00:00");
  EXPECT_EQ(sql("SELECT count(*) FROM product_delivery_retries;"), "0\n");
  // Sequence 20 was already stored, so the last drain brought no entries. Clearing the old row
  // still counts as a write and raises the revision from 2 to 3.
  EXPECT_EQ(cache_.revision, 3u);
}

TEST_P(BatchCommitTest, NewGenerationDiscardsPendingCandidates) {
  committed(drain("p1", 2, {message(1, 10, "X", "m1"), message(2, 20, "Y", "m2")}));
  EXPECT_EQ(cache_.state.reducer.pending.size(), 2u);
  // An empty batch is enough to change the generation. The two queued messages can't be confirmed
  // by another page's samples, so they are discarded and the batch is uncertain, while the
  // received count carries over from the old generation.
  auto out = committed(drain("p2", 0, {}));
  EXPECT_TRUE(out.uncertain);
  EXPECT_EQ(cache_.state.counters.generation_discarded, 2u);
  EXPECT_EQ(cache_.state.counters.received_messages, 2u);
  EXPECT_TRUE(cache_.state.reducer.pending.empty());
  EXPECT_EQ(cache_.probe_id, "p2");
}

TEST_P(BatchCommitTest, CapturingNeedsTheConfirmedProductOnAFreshRun) {
  auto d = drain("p1", 3, page_run(1, 0, product("A")), 1200);
  d.current = product("A");
  EXPECT_TRUE(committed(d).capturing);
  // The run ended at 1000 ms and this drain is at 9001 ms, which makes its age 8001 ms, 1 ms over
  // the limit. In the first drain it was 200 ms.
  auto later = drain("p1", 3, {}, 1000 + 8001);
  later.current = product("A");
  EXPECT_FALSE(committed(later).capturing);  // the run's last sample is over 8 s old
}

// A failed transaction leaves the database, the checkpoint and the receipt as
// they were; the same drain offered again stores every event once.
TEST_P(BatchCommitTest, FailedTransactionChangesNothing) {
  committed(drain("p1", 3, page_run(1, 0, product("A"))));
  const std::string receipt = product::observer::receipt_argument(cache_);
  // Lets the insert of B through and fails on C, because B's row then satisfies the condition. The
  // error so comes in the middle of the transaction, and the count of 1 below proves that B was
  // rolled back.
  fail_on("product_events", "INSERT",
          "(SELECT count(*) FROM product_events WHERE promotion_id<>'A')>=1");
  auto d = drain("p1", 9,
                 concat({page_run(4, 2000, product("B")), page_run(7, 3100, product("C"))}), 5000);
  auto r = commit(d);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("forced failure"), std::string::npos) << r.error().message;
  EXPECT_EQ(sql("SELECT count(*) FROM product_events;"), "1\n");
  EXPECT_EQ(sql("SELECT revision FROM product_delivery_checkpoints;"), "1\n");
  // The receipt must not move ahead of the database, or the page could drop entries that were
  // never stored.
  EXPECT_EQ(product::observer::receipt_argument(cache_), receipt);
  EXPECT_EQ(cache_.revision, 1u);

  clear_failures();
  auto out = committed(d);
  EXPECT_EQ(out.events.size(), 2u);
  EXPECT_EQ(events(),
            "A/PageCurrentPromotion/1\nB/PageCurrentPromotion/1\nC/PageCurrentPromotion/1\n");
  EXPECT_TRUE(committed(d).events.empty());  // offered a third time: nothing new
  EXPECT_EQ(sql("SELECT count(*) FROM product_events;"), "3\n");
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sql("PRAGMA foreign_key_check;"), "");
}

// A cache that no longer matches the stored row is loaded again, with the
// stored reducer.
TEST_P(BatchCommitTest, OutdatedCacheIsReloaded) {
  committed(drain("p1", 3, page_run(1, 0, product("A"))));
  DeliveryCache stale;
  // An empty cache has revision 0 against the stored 1. The count of 4 samples below is three from
  // the stored state plus the new one, and A raises no event because the reloaded reducer already
  // has it confirmed.
  cache_ = stale;
  auto out = committed(drain("p1", 4, {page(4, 1600, product("A"))}, 2000));
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(cache_.revision, 2u);
  EXPECT_EQ(cache_.state.counters.page_samples, 4u);
}

// Only absolute http and https addresses pass, with scheme and host in lower case and an empty
// path written as a slash. Other schemes, relative paths and overlong addresses become empty text
// rather than an error.
TEST(ProductUrls, SafeForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"https://a.example.com/x?id=3", "https://a.example.com/x?id=3"},
           {"HTTP://A.example.com", "http://a.example.com/"},
           {"ftp://a.example.com/x", ""},
           {"javascript:alert(1)", ""},
           {"/relative", ""},
           {"", ""},
           {"https://a.example.com/" + std::string(2100, 'x'), ""},
       }) {
    EXPECT_EQ(product::observer::safe_product_url(c.in), c.out) << c.in;
  }
  // Negative times clamp to 0, fractions of a nanosecond are cut off (1.9999999 ms is 1999999.9
  // ns), and values too large for 64 bits stop at the maximum instead of overflowing in the cast.
  EXPECT_EQ(product::observer::page_ns(-5), 0u);
  EXPECT_EQ(product::observer::page_ns(1.9999999), 1999999u);
  EXPECT_EQ(product::observer::page_ns(1e300), 18446744073709551615u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BatchCommitTest, ::testing::Values(store_test::Shape::fresh),
                         store_test::shape_name);

}  // namespace
}  // namespace plumacast::product_test
