// Waits out the 5 s busy timeout, so it runs only in the full (slow) pass.

#include <gtest/gtest.h>

#include <chrono>

#include "plumacast/store/app_state.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using LockedLogTest = StoreTest;

TEST_P(LockedLogTest, LogEventOnALockedFileGivesUpAfterTheBusyTimeout) {
  close_store();
  auto opened = store::migrate_database(db_path(), record_dir());
  ASSERT_TRUE(opened.has_value());
  store::SharedStore shared(std::move(*opened));

  // Another connection holds the write lock for longer than the timeout.
  auto other =
      store::sqlite::Connection::open(db_path().string(), store::sqlite::Connection::default_flags);
  ASSERT_TRUE(other.has_value());
  auto tx = store::sqlite::Transaction::begin(*other, store::sqlite::Behavior::exclusive);
  ASSERT_TRUE(tx.has_value()) << tx.error().message;

  const auto start = std::chrono::steady_clock::now();
  store::log_event(shared, "info", "locked", "", "", "m", "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  ASSERT_TRUE(tx->rollback().has_value());

  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
  // The store goes on working once the lock is gone.
  store::log_event(shared, "info", "after", "", "", "m", "");
  EXPECT_EQ(sql("SELECT event FROM event_logs;"), "after\n");
}

PLUMACAST_STORE_SHAPES(LockedLogTest);

}  // namespace
}  // namespace plumacast::store_test
