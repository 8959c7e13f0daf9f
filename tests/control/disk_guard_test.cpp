#include "plumacast/control/disk_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../core/command_fixture.hpp"
#include "../support/flv_source.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core_test {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

class DiskGuardTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    core_->free_space = [this](const std::filesystem::path& folder) -> base::Result<std::uint64_t> {
      auto it = free_.find(folder.lexically_normal().string());
      if (it == free_.end()) return base::fail("没有那个文件或目录");
      return it->second;
    };
  }

  void settings(double min_gb, std::string action, std::string fallback) {
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    s->min_free_space_gb = min_gb;
    s->low_space_action = std::move(action);
    s->fallback_record_dir = std::move(fallback);
    ASSERT_TRUE(store::write_settings(*db, *s));
  }

  // A recording of room "r" in /vol/a whose ffmpeg input is a pipe.
  std::shared_ptr<core::ActiveTask> recording() {
    add_room("r");
    auto task = start_active("r", "/vol/a/r.mp4");
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = os::Fd(fds[0]);
    task->stdin_holder.install(os::Fd(fds[1]));
    return task;
  }
  // A clean table row: no rooms, events, recordings or volumes.
  void reset() {
    sql("DELETE FROM rooms; DELETE FROM event_logs;");
    std::lock_guard lock(core_->active_recordings.mutex);
    core_->active_recordings.value.clear();
    free_.clear();
  }
  std::string written() {
    char buf[16];
    const auto n = ::read(read_end_.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  std::string events() {
    return sql("SELECT level, event, message, details FROM event_logs ORDER BY id;");
  }

  std::map<std::string, std::uint64_t> free_;
  os::Fd read_end_;
};

TEST_F(DiskGuardTest, TheDecisionTable) {
  struct Case {
    const char* name;
    double min_gb;
    const char* action;
    const char* fallback;
    std::uint64_t free;
    std::optional<std::uint64_t> fallback_free;
    std::uint8_t cause;
    std::uint8_t phase;
    const char* event;  // empty: none
  };
  const std::uint64_t low = 49 * kGiB / 10;
  const std::vector<Case> cases{
      {"enough", 5, "stop", "", 51 * kGiB / 10, {}, 0, 0, ""},
      {"low stop", 5, "stop", "", low, {}, 3, 1, "disk_stop"},
      {"zero free", 0.5, "stop", "", 0, {}, 3, 1, "disk_stop"},
      {"switch without fallback", 5, "switch", "  ", low, {}, 3, 1, "disk_stop"},
      {"switch to the same folder", 5, "switch", "/vol/./a/", low, 100 * kGiB, 3, 1, "disk_stop"},
      {"fallback also low", 5, "switch", "/vol/b", low, 4 * kGiB, 3, 1, "disk_stop"},
      {"fallback unreadable", 5, "switch", "/vol/c", low, {}, 3, 1, "disk_stop"},
      {"switch", 5, "switch", "/vol/b", low, 6 * kGiB, 2, 4, "disk_switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    settings(c.min_gb, c.action, c.fallback);
    free_["/vol/a"] = c.free;
    if (c.fallback_free) free_["/vol/b"] = *c.fallback_free;
    auto task = recording();
    control::disk_guard_pass(core());
    EXPECT_EQ(task->stop_cause.load(), c.cause);
    EXPECT_EQ(task->stop_phase.load(), c.phase);
    if (std::string(c.event).empty()) {
      EXPECT_EQ(events(), "");
      EXPECT_EQ(written(), "");
      continue;
    }
    const bool sw = std::string(c.event) == "disk_switch";
    EXPECT_EQ(events(),
              std::string("warning|") + c.event + "|" +
                  (sw ? "磁盘达到安全线，准备切换备用目录" : "磁盘达到安全线，准备安全停止") +
                  "|剩余 " + core::format_size(c.free) + "\n");
    // A switch is the session's to carry out: it opens the next part in the
    // fallback folder before it stops this one.
    EXPECT_EQ(written(), sw ? "" : "q\n");
    // A second pass leaves a recording that is already being stopped alone.
    control::disk_guard_pass(core());
    EXPECT_EQ(written(), "");
    EXPECT_EQ(std::stoi(sql("SELECT count(*) FROM event_logs;")), 1);
  }
}

// The guard waits 10 s while nothing falls fast, and at a fast stream
// comes back before the line can be passed: a quarter of the time the
// fastest-falling volume needs to reach it, never below 0.25 s.
TEST(GuardPace, FastFallingVolumesAreJudgedBeforeTheyReachTheLine) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr std::uint64_t MB = 1000 * 1000;
  const os::SteadyTime t0{};
  control::GuardPace pace;
  const auto reading = [](std::string folder, std::uint64_t free, std::uint64_t headroom) {
    return control::VolumeReading{std::move(folder), free, headroom};
  };
  // The first pass knows no rate.
  EXPECT_EQ(pace.next_wait({reading("/a", 20'000 * MB, 10'000 * MB)}, t0), seconds(10));
  // 55 MB/s with 1.1 GB above the line: 20 s to the line, back in 5 s.
  EXPECT_EQ(pace.next_wait({reading("/a", 19'450 * MB, 1'100 * MB)}, t0 + seconds(10)), seconds(5));
  // 55 MB/s with 110 MB left: 2 s to the line, back in 0.5 s.
  EXPECT_EQ(pace.next_wait({reading("/a", 19'175 * MB, 110 * MB)}, t0 + seconds(15)),
            milliseconds(500));
  // Faster than the guard can follow: the shortest wait.
  EXPECT_EQ(pace.next_wait({reading("/a", 18'175 * MB, 10 * MB)}, t0 + milliseconds(15'500)),
            milliseconds(250));
  // A volume that grows, or is seen for the first time, gives the long wait;
  // the fastest of several volumes sets the pace.
  EXPECT_EQ(pace.next_wait({reading("/a", 19'000 * MB, 900 * MB), reading("/b", 5'000 * MB, MB)},
                           t0 + seconds(16)),
            seconds(10));
  EXPECT_EQ(
      pace.next_wait({reading("/a", 18'999 * MB, 899 * MB), reading("/b", 4'900 * MB, 400 * MB)},
                     t0 + seconds(17)),
      seconds(1));
  EXPECT_EQ(pace.next_wait({}, t0 + seconds(18)), seconds(10));
}

// What a pass reports is each recording's volume above its line.
TEST_F(DiskGuardTest, APassReportsTheRoomAboveTheLine) {
  settings(5, "stop", "");
  free_["/vol/a"] = 7 * kGiB;
  auto task = recording();
  const auto readings = control::disk_guard_pass(core());
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].folder, "/vol/a");
  EXPECT_EQ(readings[0].free, 7 * kGiB);
  EXPECT_EQ(readings[0].headroom, 2 * kGiB);
  free_["/vol/a"] = 4 * kGiB;
  EXPECT_TRUE(control::disk_guard_pass(core()).empty());  // stopped, not above
  EXPECT_EQ(task->stop_cause.load(), 3);
}

TEST_F(DiskGuardTest, AnUnreadableVolumeStopsTheRecording) {
  settings(5, "switch", "/vol/b");
  free_["/vol/b"] = 100 * kGiB;
  auto task = recording();
  control::disk_guard_pass(core());
  EXPECT_EQ(events(),
            "error|disk_status_unknown|磁盘状态异常/未知，安全停止以保护录像|没有那个文件或目录\n");
  EXPECT_EQ(task->stop_cause.load(), 3);
  EXPECT_EQ(task->stop_phase.load(), 1);
  EXPECT_EQ(written(), "q\n");
}

TEST_F(DiskGuardTest, ARecordingTheUserStopsGetsNothingFromTheGuard) {
  settings(5, "stop", "");
  free_["/vol/a"] = 1 * kGiB;
  auto task = recording();
  task->stop_cause = static_cast<std::uint8_t>(core::StopCause::manual);
  control::disk_guard_pass(core());
  EXPECT_EQ(events(), "");
  EXPECT_EQ(written(), "");
  EXPECT_EQ(task->stop_cause.load(), 1);
}

// Whoever holds the map's lock may give the entry a new output path, as the
// session does at every part: the guard reads the path under that lock too.
TEST_F(DiskGuardTest, AnOutputPathChangingUnderTheMapLockIsReadWhole) {
  settings(5, "stop", "");
  free_["/vol/a"] = 100 * kGiB;
  auto task = recording();
  std::atomic<bool> done{false};
  std::thread parts([&] {
    for (int part = 2; !done.load(); ++part) {
      std::lock_guard lock(core_->active_recordings.mutex);
      // Lengths that outgrow the string's storage each time.
      task->recording.output = "/vol/a/r_" + std::string(static_cast<std::size_t>(part % 64), 'x') +
                               "_第" + std::to_string(part) + "段.mp4";
    }
  });
  for (int i = 0; i < 200; ++i) {
    control::disk_guard_pass(core());
    std::this_thread::yield();
  }
  done = true;
  parts.join();
  EXPECT_EQ(events(), "");
  EXPECT_EQ(task->stop_cause.load(), 0);
  EXPECT_EQ(written(), "");
}

// The guard beside a real recording: ffmpeg records streams served on
// 127.0.0.1 that end after two seconds each, so the session keeps starting
// new parts (each with a new output path) while guard passes run.
using DiskGuardBesideASession = CommandTest;

TEST_F(DiskGuardBesideASession, PassesWhileTheSessionKeepsStartingParts) {
  using namespace std::chrono_literals;
  std::vector<std::unique_ptr<test_support::FlvSource>> sources;
  for (int i = 0; i < 3; ++i) sources.push_back(std::make_unique<test_support::FlvSource>(2));
  std::mutex mutex;
  std::size_t next = 0;
  std::set<std::string> asked;  // the folders the guard asked about
  std::thread::id guard_thread;
  core_->free_space = [&](const std::filesystem::path& folder) -> base::Result<std::uint64_t> {
    std::lock_guard lock(mutex);
    if (std::this_thread::get_id() == guard_thread) asked.insert(folder.string());
    return 100 * kGiB;
  };
  core_->resolver = [&](const resolve::ResolveHost&, const model::Room&, const model::Settings&,
                        std::stop_token) -> base::Result<model::ResolveResult> {
    std::lock_guard lock(mutex);
    if (next >= sources.size()) return base::fail("Server returned 404 Not Found");
    model::ResolveResult r;
    r.live = true;
    r.platform = "direct";
    r.stream_url = sources[next++]->url();
    return r;
  };
  {
    auto db = core_->store.lock();
    auto s = store::load_settings(*db).value();
    s.record_dir = record_dir_.string();
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    s.record_format = "ts";
    s.reconnect_delay_seconds = 2;
    s.reconnect_max_attempts = 10;
    ASSERT_TRUE(store::write_settings(*db, s));
  }
  add_room("r1", "platform='direct', source='http://127.0.0.1:9/r1.flv'");
  model::Room room = [&] {
    auto db = core_->store.lock();
    return **store::get_room(*db, "r1");
  }();
  model::ResolveResult first;
  first.live = true;
  first.platform = "direct";
  first.stream_url = sources[next++]->url();
  auto started = control::start_room_recording(core_, room, first, false);
  ASSERT_TRUE(started) << started.error().message;

  std::jthread guard([&](std::stop_token stop) {
    {
      std::lock_guard lock(mutex);
      guard_thread = std::this_thread::get_id();
    }
    while (!stop.stop_requested()) {
      control::disk_guard_pass(core());
      std::this_thread::sleep_for(5ms);
    }
  });
  // Until the third part runs.
  std::set<std::string> outputs;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (outputs.size() < 3 && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(core_->active_recordings.mutex);
      auto it = core_->active_recordings.value.find("r1");
      if (it != core_->active_recordings.value.end()) outputs.insert(it->second->recording.output);
    }
    std::this_thread::sleep_for(20ms);
  }
  guard.request_stop();
  guard.join();
  EXPECT_EQ(outputs.size(), 3u) << sql("SELECT event, details FROM event_logs;");
  (void)core::stop_recording_manual(*core_, "r1", "main");
  EXPECT_TRUE(core::background_tasks().wait_idle_for(60s));

  // Every pass read a whole path: the one folder of all the parts.
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(asked, std::set<std::string>{std::filesystem::path(*outputs.begin()).parent_path()});
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event LIKE 'disk_%';"), "0\n");
}

}  // namespace
}  // namespace plumacast::core_test
