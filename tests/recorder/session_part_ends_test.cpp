// How a recording's parts end, with real ffmpeg on sources served on
// 127.0.0.1: parts that wrote nothing, a full disk, an ffmpeg blocked in a
// read when the stop comes, a read time-out, and what a new part tells the
// stoppers and the stall tracker.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/recording_launcher.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/part_end.hpp"
#include "plumacast/recorder/session.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/stream_probe.hpp"
#include "plumacast/resolve/text.hpp"
#include "session_fixture.hpp"

namespace plumacast::core {
namespace {

class PartEnds : public SessionTest {
 protected:
  // One generated file for every source of the case.
  const fs::path& flv() {
    if (flv_.empty()) {
      flv_ = flv_dir_.path() / "src.flv";
      EXPECT_TRUE(test_support::make_test_flv(flv_, 30));
    }
    return flv_;
  }
  // Waits (bounded) until the room's current part is its `n`th.
  bool wait_part(const std::shared_ptr<ActiveTask>& cells, int n, std::chrono::seconds limit) {
    const std::string mark = fmt::format("_第{:03}段", n);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(core_->active_recordings.mutex);
        if (cells->recording.output.find(mark) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits (bounded) until the current process has written `seconds` of media.
  bool wait_media(const std::shared_ptr<ActiveTask>& cells, double seconds,
                  std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(cells->progress_mutex);
        if (cells->progress &&
            static_cast<double>(cells->progress->copy().media_time_us) >= seconds * 1e6)
          return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A file longer than the minute of media that gives the reconnect
  // budget back.
  const fs::path& long_flv() {
    if (long_flv_.empty()) {
      long_flv_ = flv_dir_.path() / "long.flv";
      EXPECT_TRUE(test_support::make_test_flv(long_flv_, 70));
    }
    return long_flv_;
  }
  std::string one(const std::string& q) { return std::string(base::text::trim(sql(q))); }

  test_support::TempDir flv_dir_;
  fs::path flv_;
  fs::path long_flv_;
};

// The source drops after 4 s and answers the reconnect only 6 s later; the
// stop comes before the second part got any media. That part leaves no row
// and no file, and the recording is its good first part.
TEST_F(PartEnds, APartWithoutMediaLeavesTheRecording) {
  test_support::StreamSource source(flv(), {"drop@4", "late@6"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  ASSERT_TRUE(wait_part(cells, 2, 40s)) << events();
  std::this_thread::sleep_for(700ms);
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT status, json_array_length(parts) FROM recordings WHERE id='" + *id + "';"),
            "完成|1\n")
      << events() << sql("SELECT error FROM recordings;");
  EXPECT_EQ(sql("SELECT group_concat(process_sequence) FROM recording_parts;"), "0\n");
  const std::string first = one("SELECT file_path FROM recording_parts;");
  EXPECT_TRUE(decodes(first));
  EXPECT_FALSE(fs::exists(recorder::next_part_path(first, 1)));
  EXPECT_NE(events().find("record_complete"), std::string::npos) << events();
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0], "complete|录制已经完成");
}

// ffmpeg blocked in a read of a source that trickles script tags never sees
// its "q": the stop does not wait for it until the size-based limit, and the
// fragments written so far stay playable.
TEST_F(PartEnds, AStopReachesAnFfmpegBlockedInARead) {
  test_support::StreamSource source(flv(), {"trickle@3"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  ASSERT_TRUE(wait_media(cells, 2.5, 40s));
  std::this_thread::sleep_for(2500ms);  // into the trickle, no media since
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_recording_from_source(*core_, "shutdown"));
  while (!cells->finished.load() && std::chrono::steady_clock::now() - stopped < 90s)
    std::this_thread::sleep_for(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(events().find("record_stop_forced"), std::string::npos) << events();
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='" + *id + "';"), "完成\n")
      << sql("SELECT error FROM recordings;");
  const std::string file = one("SELECT file_path FROM recording_parts;");
  EXPECT_TRUE(decodes(file));
  EXPECT_GE(duration_of(file), 2.0);
}

// A source that goes quiet ends ffmpeg at its read time-out with exit code
// 0; the reconnect names why.
TEST_F(PartEnds, AReadTimeOutNamesItsReason) {
  test_support::StreamSource source(flv(), {"silent@2", "paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  ASSERT_TRUE(wait_event("stream_disconnect", 60s)) << events();
  const std::string details =
      sql("SELECT details FROM event_logs WHERE event='stream_disconnect';");
  EXPECT_TRUE(details.starts_with("第 1 次；")) << details;
  EXPECT_NE(resolve::text::ascii_lower(details).find("timed out"), std::string::npos) << details;
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
}

// ffmpeg reads once more after a read has timed out: a source that goes
// quiet must still end its part at the time-out the program means, not at
// twice it.
TEST_F(PartEnds, ASilentSourceEndsThePartAtTheTimeOut) {
  test_support::StreamSource source(flv(), {"silent@3", "paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  std::shared_ptr<ProgressState> first;
  {
    std::lock_guard lock(cells->progress_mutex);
    first = cells->progress;
  }
  ASSERT_TRUE(first);
  // The stall is the longest stretch without new media: ffmpeg's last
  // progress line, when it gives up, flushes the packets its muxer still
  // held, so the media time moves once more just before the part ends.
  std::uint64_t media = 0;
  auto changed = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration quiet{};
  const auto until = changed + 90s;
  bool ended = false;
  while (std::chrono::steady_clock::now() < until) {
    if (sql("SELECT count(*) FROM event_logs WHERE event='stream_disconnect';") == "1\n") {
      ended = true;
      break;
    }
    const std::uint64_t now_media = first->copy().media_time_us;
    if (now_media != media) {
      media = now_media;
      quiet = std::max(quiet, std::chrono::steady_clock::now() - changed);
      changed = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ended) << events();
  EXPECT_GE(media, 2'000'000u);
  quiet = std::max(quiet, std::chrono::steady_clock::now() - changed);
  EXPECT_GE(quiet, recorder::kSilentSourceLimit - 3s);
  EXPECT_LT(quiet, recorder::kSilentSourceLimit + 9s);
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
}

// A budget of one reconnect, and two drops each after a part that recorded
// more than a minute: such a part gives the budget back, so the recording
// goes on until a drop after a short part finds the budget used up. Each
// of the three drops counts.
TEST_F(PartEnds, APartThatRecordedAWhileGivesTheBudgetBack) {
  test_support::StreamSource source(long_flv(), {"fast@62", "fast@62", "fast@3"});
  ASSERT_TRUE(source.ready());
  settings(2, 1);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_finished(*id, 120s)) << events();
  EXPECT_EQ(sql("SELECT status, disconnect_count, json_array_length(parts) FROM recordings;"),
            "部分完成|3|3\n")
      << events();
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='stream_disconnect';"), "2\n");
  EXPECT_EQ(source.requests().size(), 3u);
}

// A pasted stream that ends: after a part with media, a reconnect the
// server answers with 404, 403, 410 or a refusal means the broadcast is
// over and nothing was lost; a reconnect that times out keeps its budget.
// The last row goes through the program's own connecting check instead of
// the scripted resolver (its first connection is that check's).
TEST_F(PartEnds, APastedStreamThatEndsIsComplete) {
  struct Case {
    std::string name;
    std::vector<std::string> scripts;
    bool refuse_after = false;  // the source's port closes after the drop
    bool probe = false;         // resolved by the connecting check
    std::string row;            // status|disconnect_count|parts
  };
  const std::vector<Case> cases = {
      // The end the source confirms was the broadcast's: no drop.
      {"404", {"drop@3", "status:404"}, false, false, "完成|0|1"},
      {"403", {"drop@3", "status:403"}, false, false, "完成|0|1"},
      {"410", {"drop@3", "status:410"}, false, false, "完成|0|1"},
      {"refused", {"drop@3"}, true, false, "完成|0|1"},
      // A source that does not say it ended leaves the drop counted, as
      // one the reconnect checks, not ffmpeg, met the dead source of.
      {"time-out keeps the budget", {"drop@3", "late@40"}, false, false, "部分完成|1|1"},
      {"404 seen by the check", {"paced", "drop@3", "status:404"}, false, true, "完成|0|1"},
      // After media, a header alone is the server saying it has nothing.
      {"header only seen by the check", {"paced", "drop@3", "header"}, false, true, "完成|0|1"},
      {"header only met by ffmpeg", {"drop@3", "headonly"}, false, false, "完成|0|1"},
      {"5xx seen by the check keeps its re-checks",
       {"paced", "drop@3", "status:503"},
       false,
       true,
       "部分完成|1|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM recordings; DELETE FROM event_logs; DELETE FROM rooms;");
    auto source = std::make_unique<test_support::StreamSource>(flv(), c.scripts);
    ASSERT_TRUE(source->ready());
    settings(2, 1);
    room();
    const std::string url = source->url();
    std::string refused = url;
    if (c.refuse_after) {
      refused =
          "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live.flv";
    }
    answer({url, refused});
    auto scripted = core_->resolver;
    if (c.probe) {
      sql("UPDATE rooms SET source='" + url + "' WHERE id='r1';");
      core_->resolver = nullptr;
      resolve::install_site_check(
          "direct", [](const resolve::ResolveHost&, const model::Room& room,
                       const model::Settings& settings, std::stop_token stop) {
            return resolve::probed_stream_answer(room, settings, std::move(stop));
          });
    }
    auto id = test_support::start_recording(core_, "r1");
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(wait_finished(*id, 120s)) << events();
    core_->resolver = scripted;
    resolve::install_site_check("direct", {});
    EXPECT_EQ(sql("SELECT status, disconnect_count, json_array_length(parts) FROM recordings;"),
              c.row + "\n")
        << events() << sql("SELECT error FROM recordings;");
    if (c.row.starts_with("完成")) {
      EXPECT_EQ(one("SELECT error FROM recordings;"), "");
      EXPECT_EQ(sql("SELECT status FROM rooms WHERE id='r1';"), "未检测\n");
    } else {
      EXPECT_TRUE(one("SELECT error FROM recordings;").starts_with("无法连接直播源：直播源返回 ") ||
                  c.probe == false)
          << sql("SELECT error FROM recordings;");
    }
    // The cut in the middle of a tag is told in Chinese first; no event
    // ends in an empty separator.
    const std::string cut = one(
        "SELECT details FROM event_logs WHERE event IN ('stream_disconnect', "
        "'reconnect_resolve_pending', 'stream_ended') AND details LIKE '%Input/output error%';");
    EXPECT_TRUE(cut.empty() || cut.find("直播源连接中断（") != std::string::npos) << cut;
    EXPECT_EQ(one("SELECT count(*) FROM event_logs WHERE details LIKE '%；';"), "0") << events();
    EXPECT_TRUE(
        decodes(one("SELECT file_path FROM recording_parts WHERE recording_id='" + *id + "';")));
  }
}

// A stop while the session re-checks a dropped source is logged as every
// stop is, and the drop that ended the part is counted.
TEST_F(PartEnds, AStopDuringTheReconnectChecksIsAManualStop) {
  test_support::StreamSource source(flv(), {"drop@3"});
  ASSERT_TRUE(source.ready());
  settings(30, 3);
  room();
  answer({source.url(), "404"});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_event("reconnect_resolve_start", 40s)) << events();
  // The failed check waits 30 s for its next try; the stop comes in the
  // check or in that wait.
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id, 60s)) << events();
  EXPECT_NE(events().find("manual_stop"), std::string::npos) << events();
  EXPECT_EQ(sql("SELECT status, disconnect_count FROM recordings;"), "完成|1\n")
      << sql("SELECT error FROM recordings;");
  EXPECT_TRUE(one("SELECT error FROM recordings;").starts_with("直播源连接中断（"))
      << sql("SELECT error FROM recordings;");
}

// A manual start of a pasted stream that never delivers a byte is a failed
// start, told once, not a recording with reconnects: no row is left, and
// the room shows the cause first in Chinese.
TEST_F(PartEnds, AStartThatNeverConnectsIsAFailedStart) {
  struct Case {
    std::string name;
    std::vector<std::string> scripts;  // empty: nothing listens
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"refused", {}, "无法连接直播源：连接被拒绝（"},
      {"404", {"status:404"}, "无法连接直播源：直播源返回 404（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM event_logs; DELETE FROM rooms;");
    {
      std::lock_guard lock(mutex_);
      notices_.clear();
    }
    std::unique_ptr<test_support::StreamSource> source;
    std::string url =
        "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live.flv";
    if (!c.scripts.empty()) {
      source = std::make_unique<test_support::StreamSource>(flv(), c.scripts);
      url = source->url();
    }
    settings(2, 10);
    room();
    answer({url});
    auto id = test_support::start_recording(core_, "r1");
    ASSERT_TRUE(id) << id.error().message;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (active("r1") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(active("r1"));
    ASSERT_TRUE(background_tasks().wait_idle_for(30s));
    EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM recording_parts;"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='stream_disconnect';"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='record_start_fail';"), "1\n");
    const std::string room_row = one("SELECT status || '|' || last_error FROM rooms;");
    EXPECT_TRUE(room_row.starts_with("录制失败|" + c.cause)) << room_row;
    EXPECT_EQ(room_row.find("0x"), std::string::npos) << room_row;
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0], "fail|无法开始录制");
    for (const auto& e : fs::recursive_directory_iterator(record_dir_))
      EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

// A reconnect into a new live session: the entry follows it, so a manual
// stop holds against the session being recorded, and the checks that find
// that session live again do not release the hold.
TEST_F(PartEnds, ANewPartCarriesItsLiveSession) {
  test_support::StreamSource first(flv(), {"drop@3"});
  test_support::StreamSource second(flv(), {"paced"});
  ASSERT_TRUE(first.ready() && second.ready());
  settings(2, 3);
  room();
  sql("UPDATE rooms SET auto_record=1 WHERE id='r1';");
  sessions_[first.url()] = {"live-1", "https://live.example.com/page-1"};
  sessions_[second.url()] = {"live-2", "https://live.example.com/page-2"};
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  {
    // What the recording start puts in the entry.
    std::lock_guard lock(core_->active_recordings.mutex);
    cells->live_session_id = "live-1";
    cells->page_url = "https://live.example.com/page-1";
  }
  ASSERT_TRUE(wait_part(cells, 2, 40s)) << events();
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    EXPECT_EQ(cells->live_session_id, "live-2");
    EXPECT_EQ(cells->page_url, "https://live.example.com/page-2");
  }
  ASSERT_TRUE(stop_recording_manual(*core_, "r1", "main"));
  ASSERT_TRUE(wait_finished(*id));
  model::ResolveResult live;
  live.live = true;
  live.platform = "direct";
  live.stream_url = second.url();
  live.live_session_id = "live-2";
  std::lock_guard lock(core_->stop_holds.mutex);
  for (int check = 0; check < 2; ++check) {
    refresh_stop_request(core_->stop_holds.value, "r1", live);
    EXPECT_TRUE(has_stop_request(core_->stop_holds.value, "r1")) << "check " << check;
  }
}

// The part after a stall recovery records which recovery made it.
TEST_F(PartEnds, AStallRecoveryPartCountsItsRecovery) {
  test_support::StreamSource first(flv(), {"paced"});
  test_support::StreamSource second(flv(), {"paced"});
  ASSERT_TRUE(first.ready() && second.ready());
  settings(2, 3);
  room();
  answer({first.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  ASSERT_TRUE(wait_media(cells, 2.0, 40s));
  // What the health monitor does once it has confirmed a stall.
  {
    std::lock_guard lock(cells->health_mutex);
    ASSERT_TRUE(recorder::health_tracker_note_restart(cells->health, core_->schedule_now()));
  }
  std::uint8_t none = 0;
  ASSERT_TRUE(cells->stop_cause.compare_exchange_strong(none, 4));
  cells->stop_phase = 3;
  {
    std::lock_guard lock(cells->pending_mutex);
    model::ResolveResult r;
    r.live = true;
    r.platform = "direct";
    r.stream_url = second.url();
    cells->pending_resolution = r;
  }
  (void)stop_recording_process_timed(cells->stdin_holder);
  ASSERT_TRUE(
      wait_sql("SELECT count(*) FROM recording_parts WHERE process_sequence=1;", "1\n", 40s))
      << events();
  EXPECT_EQ(sql("SELECT part_reason, recovery_index FROM recording_parts "
                "WHERE process_sequence=1;"),
            "stall_recovery|1\n");
  EXPECT_NE(
      sql("SELECT details FROM event_logs WHERE event='stall_recovery';").find("第 1 次卡死恢复"),
      std::string::npos)
      << events();
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  // The stall is no drop, but what it did not record is said.
  EXPECT_EQ(sql("SELECT disconnect_count FROM recordings;"), "0\n");
  EXPECT_NE(sql("SELECT error FROM recordings;").find("中途缺失约 "), std::string::npos)
      << sql("SELECT error FROM recordings;");
}

// The full-disk run needs a tmpfs of its own. A mount namespace belongs to
// the threads made after it, so the run is this program again, started
// for that one case before it makes any thread.
constexpr const char* kFullDiskCase = "PartEndsOnAFullDisk.DISABLED_StopsForLowSpaceInOnePart";

class PartEndsOnAFullDisk : public PartEnds {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    volume_ = dir_.path() / "volume";
    fs::create_directories(volume_);
    ASSERT_EQ(::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0)
        << std::strerror(errno);
    PartEnds::SetUp();
  }
  void TearDown() override {
    PartEnds::TearDown();
    if (!volume_.empty()) ::umount2(volume_.c_str(), MNT_DETACH);
  }
  fs::path volume_;
};

TEST_F(PartEndsOnAFullDisk, DISABLED_StopsForLowSpaceInOnePart) {
  test_support::StreamSource source(flv(), {"paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  change_settings([&](model::Settings& s) { s.record_dir = (volume_ / "rec").string(); });
  // 300 KiB stay free.
  {
    os::Command cmd("/usr/bin/fallocate");
    cmd.args({"-l", std::to_string(2048 * 1024 - 300 * 1024), (volume_ / "ballast").string()});
    os::CaptureOptions options;
    options.timeout = 30s;
    auto out = os::run_capture(std::move(cmd), options);
    ASSERT_TRUE(out && out->status.success());
  }
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_finished(*id, 60s)) << events();
  const std::string ev = events();
  EXPECT_NE(ev.find("low_space_stop"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("stream_disconnect"), std::string::npos) << ev;
  EXPECT_EQ(source.requests().size(), 1u);
  const std::string status = one("SELECT status FROM recordings WHERE id='" + *id + "';");
  EXPECT_TRUE(status == "空间不足已停止" || status == "失败") << status;
  EXPECT_EQ(sql("SELECT json_array_length(parts) FROM recordings WHERE id='" + *id + "';"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts;"), "1\n");
  for (const auto& f : fs::recursive_directory_iterator(volume_))
    if (f.is_regular_file()) {
      EXPECT_GT(f.file_size(), 0u) << f.path();
    }
}

TEST(PartEndsOnAFullDiskRun, StopsForLowSpaceInOnePart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // The running program itself, even when a rebuild has replaced its file.
  os::Command cmd("/proc/self/exe");
  cmd.args({std::string("--gtest_filter=") + kFullDiskCase, "--gtest_also_run_disabled_tests"});
  os::CaptureOptions options;
  options.timeout = 180s;
  auto out = os::run_capture(std::move(cmd), options);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->status.success()) << out->out << out->err;
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

// Why a part that ended by itself ended: a full disk, whatever the stage
// that found it, or a folder below the line is a low-space end, a switch
// only when the fallback is usable.
TEST(PartEndRules, CausesOfAPartThatEndedByItself) {
  const SpaceVerdict plenty{SpaceAction::enough, 1ull << 40, "", false};
  const SpaceVerdict plenty_with_fallback{SpaceAction::enough, 1ull << 40, "", true};
  const SpaceVerdict below{SpaceAction::stop, 1024, "", false};
  const SpaceVerdict below_switch{SpaceAction::switch_folder, 1024, "", true};
  const SpaceVerdict unknown{SpaceAction::stop, std::nullopt, "statvfs failed", false};
  struct Case {
    const char* text;
    SpaceVerdict verdict;
    int cause;
  } cases[] = {
      {"Could not write header (incorrect codec parameters ?): No space left on device", plenty, 3},
      {"av_interleaved_write_frame(): No space left on device | Error writing trailer of a.mp4: "
       "No space left on device",
       plenty, 3},
      {"Error writing trailer of a.mp4: No Space Left On Device", plenty_with_fallback, 2},
      {"Error writing trailer of a.mp4: Disk quota exceeded", plenty, 3},
      {"", below, 3},
      {"", below_switch, 2},
      {"", unknown, 3},
      {"Connection timed out", plenty, 0},
      {"Server returned 404 Not Found", plenty_with_fallback, 0},
      {"", plenty, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recorder::ended_part_cause(c.text, c.verdict), c.cause) << c.text;
}

}  // namespace
}  // namespace plumacast::core
