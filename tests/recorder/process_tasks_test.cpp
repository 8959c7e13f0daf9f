/*
 * Checks how the CSV segment list of a running recording becomes rows in recording_parts. One test
 * lets TimelineSync make its passes in the background and stops it with finish; the other calls
 * register_part_periodic and then register_part_final itself. Both write the list by hand next to
 * the pattern path and read the outcome back with SQL.
 */
#include "plumacast/recorder/process_tasks.hpp"

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

class ProcessTasksTest : public core_test::CommandTest {
 protected:
  recorder::PartContext segmented_context() {
    recorder::PartContext ctx;
    ctx.recording_id = "rec1";
    ctx.output = record_dir_ / "x_第%03d段.ts";
    ctx.segmented = true;
    ctx.spawned_at = "2026-01-01T00:00:00+00:00";
    return ctx;
  }
};

TEST_F(ProcessTasksTest, RepeatedSyncFailureIsLoggedOnceAndStopEndsTheWait) {
  add_room("r1");
  add_recording("rec1", "r1", (record_dir_ / "x_第%03d段.ts").string());
  const recorder::PartContext ctx = segmented_context();
  // A line longer than the list reader takes fails every pass alike.
  std::ofstream(record_dir_ / "x_分段清单.csv") << std::string(70000, 'a');
  auto progress = new_progress_state("douyin", "ts", core().clock->now());
  auto current = std::make_shared<CurrentFile>();
  // An aliasing shared_ptr with no owner: it points at the fixture's core but never deletes it, so
  // the fixture has to outlive sync.
  std::shared_ptr<CoreState> shared(std::shared_ptr<CoreState>(), &core());
  recorder::TimelineSync sync(shared, ctx, progress, current);
  std::this_thread::sleep_for(4500ms);  // three passes
  const auto began = std::chrono::steady_clock::now();
  auto result = sync.finish();
  // The bound shows that finish cuts short the wait between passes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_TRUE(result);
  // The count of 1 covers all the failed passes: the same error again adds no row.
  EXPECT_EQ(sql("SELECT count(*),details FROM event_logs WHERE event='part_sync_fail';"),
            "1|分段清单行超过安全上限\n");
}

TEST_F(ProcessTasksTest, RegistersListedSegmentsOnceWithTheirTimes) {
  add_room("r1");
  add_recording("rec1", "r1", (record_dir_ / "x_第%03d段.ts").string());
  const recorder::PartContext ctx = segmented_context();
  std::ofstream(record_dir_ / "x_第001段.ts") << std::string(2000, 'x');
  std::ofstream(record_dir_ / "x_第002段.ts") << std::string(2000, 'x');
  // Only the first segment is listed, as when the second is still being written. The pass
  // registers one segment, yet written_size counts both files, 4000 bytes.
  std::ofstream(record_dir_ / "x_分段清单.csv") << "x_第001段.ts,0.000000,10.000000\n";
  auto progress = new_progress_state("douyin", "ts", core().clock->now());
  progress->data.media_time_us = 12'000'000;
  progress->data.progress_lead_ns = 1'000'000'000;
  CurrentFile current;
  recorder::RegistrationState state;
  ASSERT_TRUE(register_part_periodic(core(), ctx, *progress, state, current));
  const std::string first = sql(
      "SELECT id,sequence,part_reason,media_duration_ms FROM recording_parts ORDER BY sequence;");
  EXPECT_EQ(state.segments_registered, 1u);
  EXPECT_EQ(progress->copy().written_size, 4000u);
  // Closes the second segment: it starts at 10 s, or 10000000 us, and lasts 12.5 - 10 = 2.5 s, or
  // 2500 ms.
  std::ofstream(record_dir_ / "x_分段清单.csv", std::ios::app)
      << "x_第002段.ts,10.000000,12.500000\n";
  ASSERT_TRUE(register_part_final(core(), ctx, *progress, state, current, true));
  const std::string rows =
      sql("SELECT sequence,part_reason,media_start_us,media_duration_ms FROM recording_parts "
          "ORDER BY sequence;");
  EXPECT_EQ(rows, "0|initial|0|10000\n1|initial:segment|10000000|2500\n");
  // The first row kept its id across the passes.
  EXPECT_EQ(sql("SELECT id FROM recording_parts WHERE sequence=0;"),
            first.substr(0, first.find('|')) + "\n");
  // Passing again changes nothing.
  recorder::RegistrationState again;
  // A fresh state remembers nothing of the earlier passes, so it's the stored rows that must
  // prevent duplicates.
  ASSERT_TRUE(register_part_final(core(), ctx, *progress, again, current, true));
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts;"), "2\n");
}

}  // namespace
}  // namespace plumacast::core
