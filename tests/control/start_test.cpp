// Recording starts and stops over a real store, a scripted resolver and a
// stand-in ffmpeg (a shell script written per test that logs what it gets
// and ends on "q"), so each start runs the real launch and session.

#include "plumacast/control/start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "../support/flv_source.hpp"
#include "plumacast/control/detection.hpp"
#include "plumacast/control/launch.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/core/room_policy.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the stand-in does when asked for its MP4 muxer's help text.
constexpr std::string_view kProbeStdout = "echo ' -movflags hybrid_fragmented'";
// The same flag on stderr, since the probe has to read both streams.
constexpr std::string_view kProbeStderr = "echo ' -movflags hybrid_fragmented' >&2";
// A help text without the flag is still an answer: not supported.
constexpr std::string_view kProbeAbsent = "echo ' -movflags faststart'";
// Ends the script with a failure before its own "exit 0" is reached.
constexpr std::string_view kProbeExit1 = "exit 1";
// exec puts the sleep in the shell's own process, so ending that process leaves no child behind.
// The sleep is there to outlast the probe's time limit.
constexpr std::string_view kProbeSleep = "exec sleep 10";

class StartTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    core_->use_clock(clock_);
    // 100 GiB free, so that disk space does not stop a start.
    core_->free_space = [](const fs::path&) -> base::Result<std::uint64_t> { return 100ull << 30; };
    core_->notify_observer = [this](const model::Room& room, const std::string& event,
                                    const std::string& title, const std::string& body) {
      std::lock_guard lock(mutex_);
      notices_.push_back(room.id + "|" + event + "|" + title);
      bodies_.push_back(room.id + "|" + event + "|" + body);
    };
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room& room,
                             const model::Settings&, std::stop_token) {
      std::lock_guard lock(mutex_);
      auto it = answers_.find(room.id);
      if (it != answers_.end()) return it->second;
      // A room without a scripted answer is live, with no session or account id and with its own
      // id in the stream address, so two such rooms are not taken for the same source.
      return base::Result<model::ResolveResult>(live("", "", room.id));
    };
    stand_in_ = write_stand_in("ffmpeg", kProbeAbsent);
    use_settings([&](model::Settings& s) {
      s.record_dir = record_dir_.string();
      s.ffmpeg_path = stand_in_.string();
      // The tests about the MP4 probe switch the format to "mp4" themselves.
      s.record_format = "ts";
    });
  }
  void TearDown() override {
    // Every recording a test started ends with its session; the watchers
    // beside it wait on the fake clock, so it moves until all are gone.
    (void)core::stop_recording_from_source(*core_, "shutdown");
    bool idle = false;
    // Each round moves the fake clock by 1 s and waits up to 200 ms of real time, so at most 300
    // fake seconds and about a minute pass.
    for (int i = 0; i < 300 && !idle; ++i) {
      clock_.advance(1s);
      idle = core::background_tasks().wait_idle_for(200ms);
    }
    // Tasks still running here would go on using the clock and the lists of a fixture about to be
    // destroyed.
    EXPECT_TRUE(idle);
  }

  // Each room streams from its own address unless `stream` says otherwise.
  static model::ResolveResult live(std::string session, std::string account = "",
                                   std::string stream = "live") {
    model::ResolveResult r;
    r.live = true;
    r.platform = "direct";
    r.stream_url = "http://127.0.0.1:9/" + stream + ".flv";
    r.live_session_id = std::move(session);
    r.account_id = std::move(account);
    return r;
  }
  void answer(const std::string& room, base::Result<model::ResolveResult> r) {
    std::lock_guard lock(mutex_);
    // A later answer for the same room replaces the earlier one, so a test can change what the
    // next check sees.
    answers_.insert_or_assign(room, std::move(r));
  }
  template <class F>
  void use_settings(F&& change) {
    // One store lock covers load, change and write, so no other writer's settings are lost in
    // between.
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    change(*s);
    ASSERT_TRUE(store::write_settings(*db, *s));
  }
  // A direct room, automatic when `automatic`.
  std::string direct_room(const std::string& id, bool automatic = true) {
    add_room(id, "source='http://127.0.0.1:9/" + id + ".flv', platform='direct', watch_days='[]'" +
                     std::string(automatic ? ", auto_record=1" : ""));
    return id;
  }
  model::Room room(const std::string& id) {
    auto db = core_->store.lock();
    // The room must exist: the first star opens the result of the read, the second the optional
    // room in it.
    return **store::get_room(*db, id);
  }

  // The stand-in: probe behaviour, then a recorder that logs every input
  // line and ends on "q" unless `ignore_q`.
  fs::path write_stand_in(const std::string& name, std::string_view probe, bool ignore_q = false) {
    const fs::path path = dir_.path() / name;
    const fs::path log = dir_.path() / (name + ".log");
    std::ofstream out(path);
    // A call whose second argument is -h is the probe, as in "-hide_banner -h muxer=mp4". It logs
    // "probe" and creates the ".probing" file before it runs the given behaviour, so a test can
    // tell that a slow probe is under way. Every other call logs "start" with its process id and
    // arguments, then reads stdin until "q" or its end.
    out << "#!/bin/sh\n"
        << "LOG='" << log.string() << "'\n"
        << "if [ \"$2\" = -h ]; then echo probe >> \"$LOG\"; touch \"$LOG.probing\"; " << probe
        << "; exit 0; fi\n"
        << "echo \"start $$ $*\" >> \"$LOG\"\n"
        << "while IFS= read -r line; do echo \"in $line\" >> \"$LOG\"; "
        << (ignore_q ? "" : "[ \"$line\" = q ] && exit 0; ") << "done\n";
    // Linux can refuse to execute a file that is still open for writing, so it is closed before a
    // test can start it.
    out.close();
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> log_lines(const std::string& name = "ffmpeg") {
    // A log that does not exist yet reads as no lines, so callers can poll before the process has
    // started.
    std::ifstream in(dir_.path() / (name + ".log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  int log_count(std::string_view prefix, const std::string& name = "ffmpeg") {
    int n = 0;
    for (const auto& l : log_lines(name))
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  template <class F>
  bool eventually(F&& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, so that a condition met during the final sleep still counts.
    return done();
  }
  std::shared_ptr<core::ActiveTask> active(const std::string& room_id) {
    // The returned shared_ptr keeps the task usable after its session has taken it out of the map;
    // null means the room is not recording.
    std::lock_guard lock(core_->active_recordings.mutex);
    auto it = core_->active_recordings.value.find(room_id);
    return it == core_->active_recordings.value.end() ? nullptr : it->second;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int rows(const std::string& room_id) {
    // stoi stops at the newline that ends the query's output.
    return std::stoi(sql("SELECT count(*) FROM recordings WHERE room_id='" + room_id + "';"));
  }
  std::string room_status(const std::string& id) {
    return sql("SELECT status || '|' || last_error FROM rooms WHERE id='" + id + "';");
  }
  // A copy: sessions run beside the test.
  std::optional<core::StopHold> hold(const std::string& room_id) {
    std::lock_guard lock(core_->stop_holds.mutex);
    auto it = core_->stop_holds.value.find(room_id);
    if (it == core_->stop_holds.value.end()) return std::nullopt;
    return it->second;
  }
  bool no_holds() {
    std::lock_guard lock(core_->stop_holds.mutex);
    return core_->stop_holds.value.empty();
  }
  // The process started for the room has ended (its session too).
  bool ended(const std::string& room_id) {
    return eventually([&] { return !active(room_id); });
  }

  // Shared with the core through use_clock, so time in the core moves only when a test or TearDown
  // advances it.
  os::FakeClock clock_;
  fs::path stand_in_;
  // Guards the answers and both notice lists, which the resolver and the observer use from other
  // threads.
  std::mutex mutex_;
  std::map<std::string, base::Result<model::ResolveResult>> answers_;
  std::vector<std::string> notices_;
  std::vector<std::string> bodies_;
};

TEST_F(StartTest, AutomaticStartLaunchesTheRecordingAndAManualStopEndsIt) {
  direct_room("r1");
  answer("r1", live("A"));
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  auto task = active("r1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->live_session_id, "A");
  // The row is there as soon as the check returns, with the output file as the only entry of its
  // JSON list of parts.
  EXPECT_EQ(sql("SELECT status || '|' || integrity_status || '|' || parts FROM recordings;"),
            "录制中|待检测|[\"" + task->recording.output + "\"]\n");
  EXPECT_EQ(room_status("r1"), "录制中|\n");
  EXPECT_EQ(sql("SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs "
                "WHERE room_id='r1' ORDER BY id);"),
            "live_detected,space_prediction,record_preflight,record_start\n");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='record_start';"),
            "OD | ts | " + task->recording.output + "\n");
  ASSERT_TRUE(eventually([&] { return log_count("start") == 1; }));

  ASSERT_TRUE(core::stop_recording_manual(*core_, "r1", "main"));
  // The hold exists when the stop returns, before the process has ended, so a check in between
  // cannot start the room again.
  ASSERT_NE(hold("r1"), std::nullopt);
  EXPECT_EQ(hold("r1")->source, "manual");
  EXPECT_EQ(hold("r1")->live_session_id, "A");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='stop_request';"),
            "来源：main；录制任务：" + task->recording.recording_id + "\n");
  EXPECT_TRUE(ended("r1"));
  // The process was asked to end through its stdin and read the "q"; it was not just killed.
  EXPECT_GE(log_count("in q"), 1);
  // The same live session is held: ten checks start nothing.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(control::auto_record_check("r1", core_));
  EXPECT_EQ(rows("r1"), 1);
  // A new session seen twice ends the hold, and the second check records.
  // The first sight of "B" asks for its confirmation 5 s later.
  answer("r1", live("B"));
  {
    // No pass started this check, so the test marks the room as in flight itself. The block frees
    // the mutex before the task needs it.
    std::lock_guard lock(core_->checks_in_flight.mutex);
    core_->checks_in_flight.value.insert("r1");
  }
  control::room_check_task("r1", core_, 15, 5);
  // One sight of "B" is not enough: the hold stands and nothing records.
  EXPECT_FALSE(active("r1"));
  {
    std::lock_guard lock(core_->check_schedule.mutex);
    // The next check comes after 5 s and not after the ordinary 15 s.
    EXPECT_EQ(core_->check_schedule.value.at("r1").next_check_at - core_->schedule_now(), 5u);
  }
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  EXPECT_EQ(hold("r1"), std::nullopt);
  EXPECT_TRUE(active("r1"));
  // The first recording's row stays, and the new session adds a second one.
  EXPECT_EQ(rows("r1"), 2);
}

TEST_F(StartTest, TheLiveAndStartNoticesNameThePlatformAlike) {
  direct_room("r1");
  answer("r1", live("A"));
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  ASSERT_TRUE(active("r1"));
  // Both go out on tasks of their own.
  ASSERT_TRUE(eventually([&] { return bodies().size() >= 2; }));
  std::vector<std::string> got = bodies();
  // The two tasks can finish in either order, so the texts are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "r1|live|主播 r1（直播流）已经开播。",
                     "r1|start|主播 r1（直播流）正在连接直播源，格式 TS，画质 OD；"
                     "实际写入状态请查看录制任务。",
                 }));
}

TEST_F(StartTest, StopSourcesDecideTheHolds) {
  direct_room("auto1");
  direct_room("auto2");
  direct_room("manual", false);
  ASSERT_TRUE(control::auto_record_check("auto1", core_));
  // The last argument says whether the start is automatic; false is a start by hand, which a room
  // without auto_record may have.
  ASSERT_TRUE(control::start_room_recording(core_, room("manual"), live("M", "", "m"), false));
  ASSERT_TRUE(active("auto1") && active("manual"));
  // The shutdown's word stops without holding.
  ASSERT_TRUE(core::stop_recording_manual(*core_, "manual", "shutdown"));
  EXPECT_TRUE(no_holds());
  EXPECT_TRUE(ended("manual"));
  // A room without auto_record gets no hold from a window either.
  auto again = control::start_room_recording(core_, room("manual"), live("M", "", "m"), false);
  ASSERT_TRUE(again) << again.error().message;
  // The source "main" held the automatic room in the first test; here the same source leaves no
  // hold, because the room is not automatic.
  ASSERT_TRUE(core::stop_recording_manual(*core_, "manual", "main"));
  EXPECT_TRUE(no_holds());
  EXPECT_TRUE(ended("manual"));
  // The stop-all from "mini" answers the count and holds every auto room,
  // recording or not.
  auto count = core::stop_recording_from_source(*core_, "mini");
  ASSERT_TRUE(count);
  // The count covers stopped recordings only: auto1 was recording, auto2 was not, yet both are
  // held.
  EXPECT_EQ(*count, 1u);
  ASSERT_NE(hold("auto1"), std::nullopt);
  EXPECT_EQ(hold("auto1")->live_session_id, "");  // auto1's result had no session id
  EXPECT_NE(hold("auto2"), std::nullopt);
  EXPECT_EQ(hold("manual"), std::nullopt);
  EXPECT_TRUE(ended("auto1"));
  // auto1 has ended, so a stop by hand is an error, while the stop-all below answers 0 and
  // succeeds.
  EXPECT_EQ(core::stop_recording_manual(*core_, "auto1", "main").error().message,
            core::kNothingToStopText);
  auto none = core::stop_recording_from_source(*core_, "main");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(StartTest, NoStartWhileExiting) {
  direct_room("r1");
  core_->exiting = true;
  // An automatic check during shutdown is no failure: it succeeds and starts nothing. The two
  // starts by hand below are refused, each with its own text.
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  EXPECT_EQ(rows("r1"), 0);
  EXPECT_EQ(control::start_room_recording(core_, room("r1"), live(""), false).error().message,
            control::kExitingNoStartText);
  EXPECT_EQ(control::start_recording_command(core_, "r1").error().message,
            control::kShuttingDownNoRestartText);
  core_->exiting = false;
}

TEST_F(StartTest, ASharedAccountIsRecordedOnceAndTheSecondRoomSaysWhy) {
  direct_room("r1");
  direct_room("r2");
  // The streams "one" and "two" differ, so only the shared account "acc" can make the second start
  // a duplicate.
  ASSERT_TRUE(control::start_room_recording(core_, room("r1"), live("", "acc", "one"), true));
  auto second = control::start_room_recording(core_, room("r2"), live("", "acc", "two"), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "重复直播间：同一直播源已由另一个任务录制（任务 r1），已阻止重复录制");
  EXPECT_EQ(room_status("r2"), "重复直播间|" + second.error().message + "\n");
  EXPECT_EQ(sql("SELECT level || '|' || message FROM event_logs WHERE room_id='r2';"),
            "warning|已阻止同一直播间重复录制\n");
  for (const auto& n : notices()) EXPECT_FALSE(n.starts_with("r2|")) << n;
  EXPECT_FALSE(active("r2"));
  // A start with nothing to claim cannot be a duplicate.
  core::SourceClaims claims{{"k", {"t1", "r1"}}, {"stale", {"old", "r2"}}};
  EXPECT_EQ(core::claim_live_sources(claims, {}, "t2", "r2"), std::nullopt);
  EXPECT_EQ(claims.size(), 1u);  // the stale claim of r2 is gone
  // "k" belongs to t1, so the answer is its room, r1, and nothing is claimed for t2: the map still
  // has one entry.
  EXPECT_EQ(core::claim_live_sources(claims, {"k"}, "t2", "r2"), "r1");
  core::release_live_sources(claims, {"k"}, "t2");  // not its claim
  EXPECT_EQ(claims.size(), 1u);
  // Only the task that holds a claim can release it, so a late release by another task cannot free
  // a source still being recorded.
  core::release_live_sources(claims, {"k"}, "t1");
  EXPECT_TRUE(claims.empty());
}

TEST_F(StartTest, TwoAutomaticStartsAtOnceLaunchOnce) {
  direct_room("r1");
  use_settings([](model::Settings& s) { s.record_format = "mp4"; });
  // The probe holds the first start while the second arrives.
  stand_in_ = write_stand_in("slow", "sleep 2; echo hybrid_fragmented");
  use_settings([&](model::Settings& s) { s.ffmpeg_path = stand_in_.string(); });
  std::thread first(
      [&] { EXPECT_TRUE(control::start_room_recording(core_, room("r1"), live(""), true)); });
  // The file appears only once the probe runs, which proves that the first start is under way.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "slow.log.probing"); }));
  // The second automatic start succeeds without launching: it finds the room already starting and
  // leaves it to the first.
  EXPECT_TRUE(control::start_room_recording(core_, room("r1"), live(""), true));
  first.join();
  EXPECT_EQ(rows("r1"), 1);
  EXPECT_TRUE(eventually([&] { return log_count("start", "slow") == 1; }));
  // The second start did not even reach the probe, or joined the one already running.
  EXPECT_EQ(log_count("probe", "slow"), 1);
}

TEST_F(StartTest, AManualStartOfAStoppingRecordingTurnsIntoARestart) {
  direct_room("r1");
  struct Case {
    std::uint8_t phase;
    bool restarts;
  };
  // Phases 1, 2 and 6 accept a restart; 0, 3, 4 and 5 answer that the room is already recording.
  for (const Case c : {Case{1, true}, Case{2, true}, Case{6, true}, Case{0, false}, Case{3, false},
                       Case{4, false}, Case{5, false}}) {
    // A task placed in the map by the fixture, with no start made through the control code, so its
    // phase stays what the test sets.
    auto task = start_active("r1");
    task->stop_phase = c.phase;
    core::register_stop_request(core_->stop_holds.value, "r1", "manual", "A");
    auto st = control::start_room_recording(core_, room("r1"), live("A"), false);
    if (c.restarts) {
      EXPECT_TRUE(st) << int(c.phase);
      EXPECT_TRUE(task->restart_requested) << int(c.phase);
      // An accepted restart also ends the hold of the earlier stop; a refused one leaves it in
      // place.
      EXPECT_EQ(hold("r1"), std::nullopt) << int(c.phase);
    } else {
      ASSERT_FALSE(st) << int(c.phase);
      EXPECT_EQ(st.error().message, control::kAlreadyRecordingText);
      EXPECT_FALSE(task->restart_requested) << int(c.phase);
      EXPECT_NE(hold("r1"), std::nullopt) << int(c.phase);
    }
    // The command says the same without detecting anything.
    task->restart_requested = false;
    auto command = control::start_recording_command(core_, "r1");
    EXPECT_EQ(bool(command), c.restarts) << int(c.phase);
    EXPECT_EQ(bool(task->restart_requested), c.restarts) << int(c.phase);
    // An automatic start leaves a recording room alone.
    task->restart_requested = false;
    // Success with no restart requested, whatever the phase: only a start by hand can turn a stop
    // into a restart.
    EXPECT_TRUE(control::start_room_recording(core_, room("r1"), live("A"), true));
    EXPECT_FALSE(task->restart_requested);
    // Empties the map, so that the next case meets only its own task.
    core_->active_recordings.value.clear();
  }
  EXPECT_EQ(rows("r1"), 0);
  // Each of these starts gave back its mark as starting; one left behind would block later starts
  // of the room.
  EXPECT_TRUE(core_->starting_rooms.value.empty());
}

TEST_F(StartTest, TheMp4ProbeReadsBothStreamsAndKeepsOnlyAnswers) {
  struct Case {
    std::string_view probe;
    base::Result<bool> expected;
    bool cached;
  };
  // The first three print a help text, and that answer is kept, also when it is false. A failure
  // or a timeout says nothing about the muxer, so it is not kept and a later launch asks again.
  const std::vector<Case> cases{
      {kProbeStdout, true, true},
      {kProbeStderr, true, true},
      {kProbeAbsent, false, true},
      {kProbeExit1, base::fail("MP4 组件检查失败"), false},
      {kProbeSleep, base::fail("MP4 组件检查超时"), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The cache is keyed by path, so each case gets a script of its own and cannot read the answer
    // of another.
    const fs::path ffmpeg = write_stand_in("probe" + std::to_string(i++), c.probe);
    EXPECT_EQ(recorder::mp4_muxer_supports_hybrid_fragmented(*core_, ffmpeg), c.expected)
        << c.probe;
    EXPECT_EQ(core_->mp4_muxer_support.value.contains(ffmpeg.string()), c.cached) << c.probe;
  }
  const fs::path missing = dir_.path() / "no-such-ffmpeg";
  // A program that is not there cannot be started, and the error carries the system's own text.
  auto spawn = recorder::mp4_muxer_supports_hybrid_fragmented(*core_, missing);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().message, "No such file or directory");
}

TEST_F(StartTest, OneProbeServesTwoMp4LaunchesAndTheFlagsFollowIt) {
  // The wrapper logs its arguments and runs Debian's ffmpeg, whose MP4
  // muxer has no hybrid_fragmented.
  const fs::path wrapper = dir_.path() / "wrapper";
  const fs::path log = dir_.path() / "wrapper.log";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  use_settings([&](model::Settings& s) {
    s.ffmpeg_path = wrapper.string();
    s.record_format = "mp4";
  });
  // Two sources with different addresses, so the second start is not refused as a duplicate.
  test_support::FlvSource one(60);
  test_support::FlvSource two(60);
  direct_room("r1");
  direct_room("r2");
  model::ResolveResult a = live("");
  a.stream_url = one.url();
  model::ResolveResult b = live("");
  b.stream_url = two.url();
  ASSERT_TRUE(control::start_room_recording(core_, room("r1"), a, false));
  ASSERT_TRUE(control::start_room_recording(core_, room("r2"), b, false));
  int probes = 0;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l == "-hide_banner -h muxer=mp4") ++probes;
  // Both launches use the same path, so the second takes the kept answer. Only the exact probe
  // arguments count, since the wrapper logs the recordings' arguments too.
  EXPECT_EQ(probes, 1);
  for (const std::string id : {"r1", "r2"}) {
    auto task = active(id);
    ASSERT_TRUE(task);
    // The wrapper's shell execs ffmpeg; while the exec runs (longer on a
    // loaded machine) the process's command line reads empty.
    std::string cmdline;
    const auto until = std::chrono::steady_clock::now() + 10s;
    do {
      // Arguments in this file are separated by null bytes. The iterators copy those bytes too, so
      // the searches below see the whole command line.
      std::ifstream cmd("/proc/" + std::to_string(task->recording.pid) + "/cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(cmd), std::istreambuf_iterator<char>());
      // Until the exec is done the line is empty or still the shell's; only then does it begin
      // with the path of ffmpeg.
      if (cmdline.starts_with("/usr/bin/ffmpeg")) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    // Without hybrid_fragmented the launch falls back to fragments cut at keyframes, and it asks
    // for neither of the other two layouts.
    EXPECT_NE(cmdline.find("frag_keyframe"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("+hybrid_fragmented"), std::string::npos);
    EXPECT_EQ(cmdline.find("+faststart"), std::string::npos);
  }
}

TEST_F(StartTest, AnFfmpegThatCannotStartClosesTheRowAndTheRoom) {
  direct_room("r1");
  const fs::path plain = dir_.path() / "not-executable";
  // The file exists but has no execute permission, so the start gets as far as launching it and
  // fails there. A path that does not exist is refused with another text, as a later test shows.
  // The temporary stream is closed at the end of this statement.
  std::ofstream(plain) << "not a program\n";
  use_settings([&](model::Settings& s) { s.ffmpeg_path = plain.string(); });
  auto st = control::start_room_recording(core_, room("r1"), live(""), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, control::kSpawnFailedText);
  // The recording row was written before the launch, so the failure has to close it; otherwise it
  // would still say that it records.
  EXPECT_EQ(sql("SELECT status || '|' || error FROM recordings;"),
            "录制失败|" + std::string(control::kSpawnFailedText) + "\n");
  EXPECT_EQ(room_status("r1"), "录制失败|" + std::string(control::kSpawnFailedText) + "\n");
  EXPECT_EQ(event_count("record_start_fail"), 1);
  EXPECT_FALSE(active("r1"));
  EXPECT_EQ(notices(), std::vector<std::string>{"r1|fail|无法开始录制"});
}

TEST_F(StartTest, AnAutomaticStartThatLostItsRoomDuringTheProbeLeavesNoTrace) {
  direct_room("r1");
  stand_in_ = write_stand_in("slow", "sleep 2; echo hybrid_fragmented");
  use_settings([&](model::Settings& s) {
    s.ffmpeg_path = stand_in_.string();
    s.record_format = "mp4";
  });
  std::thread start(
      [&] { EXPECT_TRUE(control::start_room_recording(core_, room("r1"), live(""), true)); });
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "slow.log.probing"); }));
  // The room stops being automatic while the probe sleeps. The start has to look at the room again
  // after the probe, and then gives up quietly: it succeeds without a row, an event or an error.
  sql("UPDATE rooms SET auto_record=0 WHERE id='r1';");
  start.join();
  EXPECT_EQ(rows("r1"), 0);
  EXPECT_EQ(event_count("record_start_fail"), 0);
  EXPECT_FALSE(active("r1"));
  // The claim on the source is free again, so another room could record it.
  EXPECT_TRUE(core_->source_claims.value.empty());
}

TEST_F(StartTest, DurationLimits) {
  struct Case {
    std::string mode;
    std::uint64_t custom;
    double max_hours;
    std::uint64_t room_limit;
  };
  // Custom seconds below 60 mean no limit (59 gives 0), but inherited hours are raised to a
  // minute: 0.001 h is 3.6 s and gives 60. Both are cut at 604800 s, seven days: 700000 s and 200
  // h, which is 720000 s, end there. Zero hours and the mode "off" give no limit, whatever the
  // other field says.
  for (const Case& c : std::vector<Case>{{"custom", 59, 1, 0},
                                         {"custom", 60, 1, 60},
                                         {"custom", 700000, 1, 604800},
                                         {"inherit", 0, 0.001, 60},
                                         {"inherit", 0, 200, 604800},
                                         {"inherit", 0, 0, 0},
                                         {"off", 3600, 5, 0}}) {
    model::Settings s;
    s.max_hours = c.max_hours;
    model::Room r;
    r.max_duration_mode = c.mode;
    r.max_recording_seconds = c.custom;
    EXPECT_EQ(core::room_max_duration_seconds(s, r), c.room_limit) << c.mode << c.custom;
  }
  // The launch takes its limit from the effective hours: 0.01 h is a minute.
  direct_room("r1");
  // 0.01 h is 36 s, raised to 60.
  use_settings([](model::Settings& s) { s.max_hours = 0.01; });
  ASSERT_TRUE(control::start_room_recording(core_, room("r1"), live(""), false));
  auto task = active("r1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->duration_limit_seconds.load(), 60u);
  EXPECT_EQ(task->recording.max_recording_seconds, 60u);
}

TEST_F(StartTest, ADurationLimitHoldEndsAfterTwoOfflineChecks) {
  direct_room("r1");
  sql("UPDATE rooms SET duration_limit_reached=1 WHERE id='r1';");
  // Set up by hand as a recording that reached its limit would leave it: the flag in the row and a
  // hold on session "A".
  core::register_stop_request(core_->stop_holds.value, "r1", "duration_limit", "A");
  answer("r1", live("A"));
  // Still the same session, so the hold stands and nothing records.
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  EXPECT_EQ(rows("r1"), 0);
  model::ResolveResult offline;
  offline.platform = "direct";
  answer("r1", offline);
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  // One offline answer may be a slip, so the hold survives it; the second in a row ends the hold
  // and clears the flag in the row.
  EXPECT_NE(hold("r1"), std::nullopt);
  ASSERT_TRUE(control::auto_record_check("r1", core_));
  EXPECT_EQ(hold("r1"), std::nullopt);
  EXPECT_EQ(sql("SELECT duration_limit_reached FROM rooms WHERE id='r1';"), "0\n");
}

TEST_F(StartTest, RefusalTexts) {
  EXPECT_EQ(control::start_recording_command(core_, "ghost").error().message, "主播不存在");
  direct_room("r1");
  model::ResolveResult offline;
  offline.platform = "direct";
  answer("r1", offline);
  // The offline answer has no message, so the fixed text is used; below, the resolver's own
  // message takes its place.
  EXPECT_EQ(control::start_recording_command(core_, "r1").error().message, "主播当前未开播");
  offline.message = "主播休息中";
  answer("r1", offline);
  EXPECT_EQ(control::start_recording_command(core_, "r1").error().message, "主播休息中");
  EXPECT_EQ(core::stop_recording_manual(*core_, "r1", "main").error().message,
            "该主播当前没有录制任务");
  // r1 is automatic, so a stop that found a recording would have held it; a refused stop holds
  // nothing.
  EXPECT_TRUE(no_holds());
}

TEST_F(StartTest, AMissingComponentNotifiesOnlyTheFirstFailedCheckInARow) {
  direct_room("r1");
  use_settings([&](model::Settings& s) { s.ffmpeg_path = (dir_.path() / "gone").string(); });
  for (int i = 0; i < 3; ++i) {
    auto st = control::auto_record_check("r1", core_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "录制组件不可用，请检查安装是否完整");
    // The check is called directly and not through its task, so the test books each failure in the
    // schedule itself. That lets the second and third checks see that a failure came before them.
    // The lock lasts until the end of the round.
    std::lock_guard lock(core_->check_schedule.mutex);
    core::reschedule_room_check(core_->check_schedule.value, "r1", core_->schedule_now(), 15, true);
  }
  // Notices go out on background tasks, so they are counted only after those have ended.
  ASSERT_TRUE(core::background_tasks().wait_idle_for(30s));
  EXPECT_EQ(event_count("record_start_fail"), 3);
  int fails = 0;
  for (const auto& n : notices())
    if (n == "r1|fail|自动录制检查未通过") ++fails;
  // All three checks write their event, but only the first sends a notice.
  EXPECT_EQ(fails, 1);
  EXPECT_EQ(room_status("r1"), "录制失败|录制组件不可用，请检查安装是否完整\n");
}

TEST_F(StartTest, LiveAndOfflineChangesAreReportedOncePerDirectionIn300Seconds) {
  direct_room("r1", false);
  model::ResolveResult offline;
  offline.platform = "direct";
  for (int i = 0; i < 6; ++i) {
    // Even rounds are live and odd ones offline: live at 0, 30 and 60 s, offline at 15, 45 and 75
    // s. The explicit type gives both branches of the conditional a common type.
    answer("r1", i % 2 == 0 ? base::Result<model::ResolveResult>(live("")) : offline);
    ASSERT_TRUE(control::detect_room(core_, "r1", true));
    clock_.advance(15s);
  }
  // The clock goes from 90 to 390 s, which is more than 300 s after the live report at 0. So live
  // is reported at 0 and 390 s, and offline only at 15 s.
  clock_.advance(300s);
  answer("r1", live(""));
  ASSERT_TRUE(control::detect_room(core_, "r1", true));
  ASSERT_TRUE(core::background_tasks().wait_idle_for(30s));
  EXPECT_EQ(event_count("live_detected"), 2);
  EXPECT_EQ(event_count("offline_detected"), 1);
  int live_notices = 0;
  for (const auto& n : notices())
    if (n == "r1|live|检测到主播开播") ++live_notices;
  EXPECT_EQ(live_notices, 2);
}

// Stops whose follow-up steps fail still end the recording.
TEST_F(StartTest, AStoreErrorDoesNotKeepTheRecordingRunning) {
  direct_room("r1", false);
  ASSERT_TRUE(control::start_room_recording(core_, room("r1"), live(""), false));
  ASSERT_TRUE(eventually([&] { return log_count("start") == 1; }));
  // With the table renamed, each statement on rooms fails, while the process and its stdin are not
  // touched.
  sql("ALTER TABLE rooms RENAME TO r;");
  auto st = core::stop_recording_manual(*core_, "r1", "main");
  ASSERT_FALSE(st);
  // The caller still learns of the store error, whose text names the missing table, although the
  // recording ends.
  EXPECT_NE(st.error().message.find("rooms"), std::string::npos) << st.error().message;
  EXPECT_TRUE(ended("r1"));
  EXPECT_GE(log_count("in q"), 1);
  // Put back, because the stop-all in TearDown works on the rooms again.
  sql("ALTER TABLE r RENAME TO rooms;");
}

// The recording's ffmpeg here is a pipe the test reads, like a process that
// ignores "q": it keeps running, and nothing but the stoppers write to it.
TEST_F(StartTest, ARepeatedStopSendsNothingMore) {
  direct_room("r1");
  // A row in the recording state, tied to the task by its id, so that the stop has a status to
  // change.
  add_recording("rec1", "r1", (record_dir_ / "a.ts").string());
  sql("UPDATE recordings SET status='录制中' WHERE id='rec1';");
  auto task = start_active("r1");
  task->recording.recording_id = "rec1";
  int fds[2];
  // Nonblocking, so that drain() returns what is there and does not wait for more when the pipe is
  // empty.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  os::Fd read_end(fds[0]);
  // The task owns the write end from here on, and the stop writes to it as it would to the stdin
  // of ffmpeg.
  task->stdin_holder.install(os::Fd(fds[1]));
  const auto drain = [&] {
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
    return got;
  };
  ASSERT_TRUE(core::stop_recording_manual(*core_, "r1", "main"));
  EXPECT_EQ(drain(), "q\n");
  EXPECT_EQ(sql("SELECT status FROM recordings;"), "收尾中\n");
  EXPECT_EQ(task->stop_phase.load(), 1);
  // Removes the first stop's hold, so that a hold found at the end can only come from the second
  // stop.
  core::clear_stop_request(core_->stop_holds.value, "r1");
  ASSERT_TRUE(core::stop_recording_manual(*core_, "r1", "main"));
  EXPECT_EQ(drain(), "");
  EXPECT_EQ(event_count("stop_request"), 1);
  // ...but the hold is renewed.
  EXPECT_NE(hold("r1"), std::nullopt);
  // No session runs for this task, so nothing else would take it out of the map.
  core_->active_recordings.value.clear();
}

}  // namespace
}  // namespace plumacast::core_test
