/*
 * Prepares product tests in two separate halves: a fixture whose SetUp writes one recording and
 * one product session into the store, and free functions that build observer data in memory.
 * Entries come singly from page or message, or three at a time from page_run; concat joins such
 * runs, and drain wraps the result in a batch. The builders touch no store and use room-7 as their
 * room, while the stored rows use room. Sequence numbers and performance times are the caller's to
 * choose, since nothing here sorts or checks them.
 */
#pragma once
// What the product tests share: a real database file with a Douyin
// recording "r1" and its product session "s1" (last confirmed promotion
// "before"), and builders of drains as the observer page sends them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../store/store_fixture.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::product_test {

using product::observer::BrowserDrain;
using product::observer::BrowserMessage;
using product::observer::BrowserProduct;
using product::observer::Entry;

inline constexpr std::string_view kCapturedAt = "2026-03-01T10:00:00.000Z";

class ProductStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    store_test::StoreTest::SetUp();
    // A fatal gtest assertion leaves only the function it stands in, so a failed base SetUp
    // returns here normally and must be noticed before store() is used.
    if (HasFatalFailure()) return;
    model::Recording r;
    r.id = "r1";
    r.room_id = "room";
    r.room_name = "主播";
    r.platform = "douyin";
    r.file_path = "/v/r1.ts";
    r.started_at = "2026-03-01T10:00:00+00:00";
    r.status = "录制中";
    auto st = store::insert_recording(store(), r);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    store::ProductSession s;
    s.id = "s1";
    s.recording_id = "r1";
    s.room_id = "room";
    s.started_at = "2026-03-01T10:00:00+00:00";
    s.observer_version = "v5";
    s.status = "healthy";
    s.last_confirmed_promotion_id = "before";
    st = store::insert_product_session(store(), s);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }
};

// With promotion "p1" the product_id is prod-p1 and the detail_url ends in id=p1, so different
// promotions differ in both, while shop_id stays the same.
inline BrowserProduct product(const std::string& promotion, const std::string& title = "保温杯") {
  BrowserProduct p;
  p.promotion_id = promotion;
  p.title = title;
  p.product_id = "prod-" + promotion;
  p.shop_id = "shop";
  p.detail_url = "https://haohuo.example.com/item?id=" + promotion;
  return p;
}

inline Entry page(std::uint64_t sequence, double ms, std::optional<BrowserProduct> p,
                  bool eligible = true) {
  Entry e;
  e.sequence = sequence;
  e.kind = "page";
  e.performance_ms = ms;
  e.captured_at = std::string(kCapturedAt);
  e.room_id = "room-7";
  e.eligible = eligible;
  e.product = std::move(p);
  return e;
}

// The room argument goes only into the inner message; the entry itself stays in room-7. Another
// value therefore gives a message whose room differs from that of its entry.
inline Entry message(std::uint64_t sequence, double ms, const std::string& promotion,
                     const std::string& msg_id, const std::string& room = "room-7") {
  Entry e;
  e.sequence = sequence;
  e.kind = "message";
  e.performance_ms = ms;
  e.captured_at = std::string(kCapturedAt);
  e.room_id = "room-7";
  BrowserMessage m;
  m.received_at = "2026-03-01T10:00:05.000Z";
  m.performance_ms = ms;
  m.method = "WebcastLiveShoppingMessage";
  m.msg_type = 2;
  m.promotion_id = promotion;
  m.room_id = room;
  m.msg_id = msg_id;
  e.message = std::move(m);
  return e;
}

// The through value is stored as given and not worked out from the entries, so it has to be chosen
// to fit their sequence numbers.
inline BrowserDrain drain(const std::string& probe, std::uint64_t through,
                          std::vector<Entry> entries, double performance_ms = 100'000.0,
                          std::uint64_t catalog_revision = 0) {
  BrowserDrain d;
  d.version = "vuroda-zirizur-eruduriz-5";
  d.probe_id = probe;
  d.captured_at = std::string(kCapturedAt);
  d.performance_ms = performance_ms;
  d.room_id = "room-7";
  d.document_ready = true;
  product::observer::Batch b;
  b.through_sequence = through;
  b.catalog_revision = catalog_revision;
  b.entries = std::move(entries);
  d.delivery = std::move(b);
  return d;
}

// Three eligible samples of one promotion, 500 ms apart: a page-only switch.
inline std::vector<Entry> page_run(std::uint64_t first_sequence, double first_ms,
                                   const BrowserProduct& p) {
  // For example, first_sequence 5 and first_ms 1000 give sequences 5, 6 and 7 at 1000, 1500 and
  // 2000 ms.
  std::vector<Entry> out;
  for (int i = 0; i < 3; ++i) out.push_back(page(first_sequence + i, first_ms + 500.0 * i, p));
  return out;
}

// The parts are taken by value, so their entries can be moved out. Order is kept and sequences are
// not renumbered.
inline std::vector<Entry> concat(std::vector<std::vector<Entry>> parts) {
  std::vector<Entry> out;
  for (auto& p : parts)
    for (auto& e : p) out.push_back(std::move(e));
  return out;
}

}  // namespace plumacast::product_test
