// The queue order, which entry the pump may take, and the admission under
// the observer limit, on the fake clock.

#include "plumacast/product/sessions/start_queue.hpp"

#include <gtest/gtest.h>

#include "../../core/command_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/sessions/runtime.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using core::QueuedProductStart;
using core::QueueWaitKind;

// Joins the one-letter recording ids front to back, so a whole queue order compares as one string.
std::string order(const std::deque<QueuedProductStart>& q) {
  std::string out;
  for (const auto& e : q) out += e.recording_id;
  return out;
}

class StartQueueTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    core_->use_clock(clock_);
  }
  // Every entry shares room r1, so only the recording id tells them apart.
  QueuedProductStart start(std::string id, bool manual = false) {
    return product::sessions::new_queued_start(core(), std::move(id), "r1", "主播", manual);
  }
  // Pushes copies, but a copy points at the same cancel flag as the entry it was made from.
  void queue(std::initializer_list<QueuedProductStart> entries) {
    for (const auto& e : entries) product::sessions::queue_push(core_->product_queue.value, e);
  }
  os::FakeClock clock_;
};

// A manual start goes behind the manual ones already waiting and ahead of the first automatic one,
// and each group keeps its arrival order. From "BA", C lands between B and A, D goes to the end,
// and E lands after C, giving "BCEAD".
TEST_F(StartQueueTest, ManualStartsGoBeforeAutomaticOnes) {
  std::deque<QueuedProductStart> q;
  product::sessions::queue_push(q, start("A"));
  product::sessions::queue_push(q, start("B", true));
  EXPECT_EQ(order(q), "BA");
  product::sessions::queue_push(q, start("C", true));
  EXPECT_EQ(order(q), "BCA");
  product::sessions::queue_push(q, start("D"));
  EXPECT_EQ(order(q), "BCAD");
  product::sessions::queue_push(q, start("E", true));
  EXPECT_EQ(order(q), "BCEAD");
}

TEST_F(StartQueueTest, EligibleEntries) {
  auto login = start("L");
  login.wait_kind = QueueWaitKind::awaiting_login;
  auto later = start("T");
  later.retry_not_before = clock_.now() + 15s;
  auto cancelled = start("X");
  cancelled.cancel->store(true);
  auto slot = start("S");
  // The wanted values below are positions in this queue: 0 is the login wait, 1 the timed retry, 2
  // the cancelled entry and 3 the plain one.
  const std::deque<QueuedProductStart> q = {login, later, cancelled, slot};
  struct Case {
    bool logged_in;
    std::chrono::seconds after;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {false, 0s, 3},   // the login head, the retry and the cancelled one passed over
      {true, 0s, 0},    // logged in: the login entry
      {false, 15s, 1},  // the retry time reached
      {false, 14s, 3},
  };
  for (const auto& c : cases) {
    // The later time is passed in and the clock itself stays put, so the cases do not affect each
    // other. The retry time is inclusive: at 15 s the retry is taken, at 14 s it is still passed
    // over.
    EXPECT_EQ(product::sessions::first_eligible(q, c.logged_in, clock_.now() + c.after), c.want)
        << c.logged_in << " " << c.after.count();
  }
  // With nothing but a cancelled entry there is no candidate, even when logged in.
  EXPECT_EQ(product::sessions::first_eligible({cancelled}, true, clock_.now()), std::nullopt);
}

TEST_F(StartQueueTest, AdmissionStaysWithinTheLimit) {
  queue({start("A"), start("B"), start("C")});
  auto a = product::sessions::admit_next(core(), 2, true);
  auto b = product::sessions::admit_next(core(), 2, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->recording_id, "A");
  EXPECT_EQ(b->recording_id, "B");
  // The starting map holds the very flag the entry carried, so raising it through the map reaches
  // the start that was admitted.
  EXPECT_EQ(core_->product_starting.value.at("A"), a->cancel);
  EXPECT_FALSE(product::sessions::admit_next(core(), 2, true));
  // A refused admission leaves its entry in the queue.
  EXPECT_EQ(order(core_->product_queue.value), "C");
  // Three slots taken over a lowered limit of 2: nothing until two end.
  core_->product_running.value["R"] = core::RunningProductSession{};
  EXPECT_FALSE(product::sessions::admit_next(core(), 2, true));
  core_->product_starting.value.erase("A");
  // R and B still fill the limit of 2, so one ending is not enough. Once B goes too, R alone
  // leaves room for C.
  EXPECT_FALSE(product::sessions::admit_next(core(), 2, true));
  core_->product_starting.value.erase("B");
  auto c = product::sessions::admit_next(core(), 2, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->recording_id, "C");
  EXPECT_TRUE(core_->product_queue.value.empty());
}

// A start is entered as running a moment before its starting entry goes;
// counting it twice meanwhile queued a second recording with one slot free,
// and nothing woke that queue again.
TEST_F(StartQueueTest, AStartThatIsAlreadyRunningTakesOneSlot) {
  auto on = start("ON");
  core_->product_running.value["ON"] = core::RunningProductSession{};
  core_->product_starting.value["ON"] = on.cancel;
  // ON stands in both maps under one recording id and counts once.
  EXPECT_EQ(product::sessions::observer_slots_in_use(core()), 1u);
  queue({start("B")});
  auto b = product::sessions::admit_next(core(), 2, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->recording_id, "B");
  EXPECT_EQ(product::sessions::observer_slots_in_use(core()), 2u);
  queue({start("C")});
  // ON and B now hold both slots, so C has to wait.
  EXPECT_FALSE(product::sessions::admit_next(core(), 2, true));
}

// The limit of 5 leaves slots free, so A is passed over only because its recording already has a
// starting entry. B is admitted from behind it, A stays queued, and the flag of the earlier start
// is not replaced, which would cut that start off from its cancellation.
TEST_F(StartQueueTest, AnAdmissionNeverTakesOverAnotherStartsEntry) {
  auto other = std::make_shared<std::atomic<bool>>(false);
  core_->product_starting.value["A"] = other;
  queue({start("A"), start("B")});
  auto b = product::sessions::admit_next(core(), 5, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->recording_id, "B");
  EXPECT_EQ(core_->product_starting.value.at("A"), other);
  EXPECT_EQ(order(core_->product_queue.value), "A");
  // Two of five slots are in use, yet A still cannot go while the other start's entry stands.
  EXPECT_FALSE(product::sessions::admit_next(core(), 5, true));
}

}  // namespace
}  // namespace plumacast::product
