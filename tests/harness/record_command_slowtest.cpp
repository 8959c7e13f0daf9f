// plumacast_harness record: a stored direct room served by a real ffmpeg on
// 127.0.0.1, recorded from its start through its finishing, with the stops
// written to the tool's standard input.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "../support/flv_source.hpp"
#include "../support/stream_source.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Result<os::Captured> run(const std::vector<std::string>& args, std::string input) {
  os::Command cmd(PLUMACAST_HARNESS);
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = 120s;
  options.input = std::move(input);
  return os::run_capture(std::move(cmd), options);
}

Result<os::Captured> run_program(const std::string& program, const std::vector<std::string>& args) {
  os::Command cmd(program);
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = 120s;
  return os::run_capture(std::move(cmd), options);
}

// `record` running, its output lines collected as they come.
class Recorder {
 public:
  Recorder(const fs::path& data, const std::string& room) {
    os::Command cmd(PLUMACAST_HARNESS);
    cmd.args({"record", "--data", data.string(), "--room", room})
        .stdin_mode(os::Stdio::pipe)
        .stdout_mode(os::Stdio::pipe)
        .stderr_mode(os::Stdio::null);
    auto child = cmd.spawn();
    if (!child) return;
    child_ = std::move(*child);
    input_ = std::move(child_.stdin_pipe());
    reader_ = std::thread([this, out = std::move(child_.stdout_pipe())]() mutable {
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
    });
  }
  ~Recorder() {
    input_ = os::Fd();
    if (child_.pid() > 0 && !child_.wait_for(120s)) child_.kill_and_wait();
    if (reader_.joinable()) reader_.join();
  }
  bool send(const std::string& line) {
    const std::string framed = line + "\n";
    return ::write(input_.get(), framed.data(), framed.size()) ==
           static_cast<ssize_t>(framed.size());
  }
  // Waits (bounded) for an output line holding `part`.
  bool wait_for_line(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::optional<int> exit_code(std::chrono::seconds limit) {
    auto st = child_.wait_for(limit);
    if (!st) return std::nullopt;
    return st->code_or_signal();
  }
  pid_t pid() const { return child_.pid(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  os::Child child_;
  os::Fd input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    db_ = data_ / "plumacast.db";
    auto snapshot =
        run({"commands", "--data", data_.string()}, R"({"cmd":"get_snapshot","args":{}})"
                                                    "\n");
    ASSERT_TRUE(snapshot);
    auto parsed = json::parse(trimmed(snapshot->out), json::Repeats::last_wins);
    ASSERT_TRUE(parsed) << snapshot->out;
    json::Value settings = (*parsed)["ok"]["settings"];
    settings["ffmpeg_path"] = "/usr/bin/ffmpeg";
    settings["min_free_space_gb"] = 0.5;
    json::Value save = json::Value::object();
    save["cmd"] = "save_settings";
    save["args"]["settings"] = settings;
    auto saved = run({"commands", "--data", data_.string()}, save.dump() + "\n");
    ASSERT_TRUE(saved);
    ASSERT_NE(saved->out.find(R"("ffmpeg_path":"/usr/bin/ffmpeg")"), std::string::npos)
        << saved->out;
  }
  std::string add_room(const std::string& url) {
    json::Value import = json::Value::object();
    import["cmd"] = "import_rooms";
    import["args"]["text"] = url;
    import["args"]["autoRecord"] = false;
    auto added = run({"commands", "--data", data_.string()}, import.dump() + "\n");
    EXPECT_TRUE(added && added->out.find(R"("added":1)") != std::string::npos);
    return sql("SELECT id FROM rooms;");
  }
  std::string sql(std::string_view q) { return trimmed(sqlite3_output(db_, q)); }
  bool no_ffmpeg_left() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
      if (cmdline.find((data_ / "recordings").string()) != std::string::npos) return false;
    }
    return true;
  }

  TempDir dir_;
  fs::path data_;
  fs::path db_;
};

// The user's stop: one complete file, the events in order, the active entry
// once a second while it records, and the exit once the finishing is done.
TEST_F(RecordCommand, StopEndsWithACompleteRecordingAndExits) {
  test_support::FlvSource source(60);
  ASSERT_TRUE(source.listening());
  const std::string room = add_room(source.url());
  ASSERT_FALSE(room.empty());
  Recorder recorder(data_, room);
  ASSERT_TRUE(recorder.wait_for_line(R"("event":"record_start")", 60s));
  ASSERT_TRUE(recorder.wait_for_line(R"({"active":)", 30s));
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(recorder.send("stop"));
  EXPECT_EQ(recorder.exit_code(180s), std::optional<int>(0));
  EXPECT_TRUE(recorder.wait_for_line(R"("event":"record_complete")", 1s));
  EXPECT_EQ(sql("SELECT status FROM recordings;"), "完成");
  // Event rows are printed once each, in the order written.
  std::vector<std::string> events;
  int active_lines = 0;
  for (const auto& line : recorder.lines()) {
    auto parsed = json::parse(line, json::Repeats::last_wins);
    ASSERT_TRUE(parsed) << line;
    if (parsed->contains("active")) {
      ++active_lines;
      EXPECT_EQ((*parsed)["active"]["room_id"].get<std::string>(), room) << line;
    } else {
      ASSERT_TRUE(parsed->contains("event")) << line;
      events.push_back((*parsed)["event"]["event"].get<std::string>());
    }
  }
  EXPECT_GE(active_lines, 4);
  std::string joined;
  for (const auto& e : events) joined += e + ",";
  EXPECT_EQ(sql("SELECT group_concat(event, ',') || ',' FROM (SELECT event FROM event_logs "
                "WHERE room_id='" +
                room + "' ORDER BY id);"),
            joined);
  EXPECT_NE(joined.find("manual_stop"), std::string::npos) << joined;
  EXPECT_TRUE(no_ffmpeg_left());
}

// The duration limit set on the way and the shutdown: the limit ends the
// recording at its time, a later shutdown finds nothing left to stop.
TEST_F(RecordCommand, LimitSetWhileRecordingStopsAtTheLimit) {
  test_support::FlvSource source(60);
  ASSERT_TRUE(source.listening());
  const std::string room = add_room(source.url());
  ASSERT_FALSE(room.empty());
  Recorder recorder(data_, room);
  ASSERT_TRUE(recorder.wait_for_line(R"({"active":)", 60s));
  ASSERT_TRUE(recorder.send("limit 6"));
  EXPECT_EQ(recorder.exit_code(180s), std::optional<int>(0));
  EXPECT_TRUE(recorder.wait_for_line(R"("event":"duration_limit_stop")", 1s));
  EXPECT_EQ(sql("SELECT status FROM rooms;"), "已达时长上限");
  EXPECT_TRUE(no_ffmpeg_left());
}

// The disk guard's low-space stop and the switch, as the tool's input
// gives them: the switch goes on in a fresh part in the fallback folder,
// the low-space stop ends the recording.
TEST_F(RecordCommand, SwitchThenLowSpace) {
  const fs::path fallback = dir_.path() / "fallback";
  {
    auto snapshot =
        run({"commands", "--data", data_.string()}, R"({"cmd":"get_snapshot","args":{}})"
                                                    "\n");
    ASSERT_TRUE(snapshot);
    auto parsed = json::parse(trimmed(snapshot->out), json::Repeats::last_wins);
    ASSERT_TRUE(parsed);
    json::Value settings = (*parsed)["ok"]["settings"];
    settings["fallback_record_dir"] = fallback.string();
    settings["reconnect_delay_seconds"] = 2;
    json::Value save = json::Value::object();
    save["cmd"] = "save_settings";
    save["args"]["settings"] = settings;
    auto saved = run({"commands", "--data", data_.string()}, save.dump() + "\n");
    ASSERT_TRUE(saved && saved->out.find(R"("ok")") != std::string::npos) << saved->out;
  }
  // The switch keeps the stream address: a source that serves every
  // connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 60));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
  const std::string room = add_room(source.url());
  ASSERT_FALSE(room.empty());
  Recorder recorder(data_, room);
  ASSERT_TRUE(recorder.wait_for_line(R"({"active":)", 60s));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(recorder.send("switch"));
  ASSERT_TRUE(recorder.wait_for_line(R"("event":"directory_switch")", 30s));
  // The fresh part is written in the fallback folder.
  ASSERT_TRUE(recorder.wait_for_line(fallback.string(), 30s));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(recorder.send("low-space"));
  EXPECT_EQ(recorder.exit_code(180s), std::optional<int>(0));
  EXPECT_TRUE(recorder.wait_for_line(R"("event":"low_space_stop")", 1s));
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE file_path LIKE '" + fallback.string() +
                "%';"),
            "1");
  EXPECT_TRUE(no_ffmpeg_left());
}

// kill -9 while it records: ffmpeg goes with it, and the next start's
// recovery closes the row as recovered, with files that decode and hold
// what was recorded.
TEST_F(RecordCommand, KilledWhileRecordingIsRecoveredAtTheNextStart) {
  test_support::FlvSource source(120);
  ASSERT_TRUE(source.listening());
  const std::string room = add_room(source.url());
  ASSERT_FALSE(room.empty());
  std::optional<std::chrono::steady_clock::time_point> started, killed;
  {
    Recorder recorder(data_, room);
    ASSERT_TRUE(recorder.wait_for_line(R"("event":"record_start")", 60s));
    started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    ASSERT_EQ(::kill(recorder.pid(), SIGKILL), 0);
    killed = std::chrono::steady_clock::now();
    EXPECT_EQ(recorder.exit_code(30s), std::optional<int>(128 + SIGKILL));
  }
  const auto gone_until = std::chrono::steady_clock::now() + 10s;
  while (!no_ffmpeg_left() && std::chrono::steady_clock::now() < gone_until)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(no_ffmpeg_left());
  EXPECT_EQ(sql("SELECT status FROM recordings;"), "录制中");

  auto recovered = run({"commands", "--data", data_.string(), "--long-lived"}, "");
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->status.success()) << recovered->err;
  EXPECT_EQ(sql("SELECT status || '|' || (ended_at IS NOT NULL) FROM recordings;"), "异常恢复|1");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='crash_recovery';"), "1");
  const double recorded = std::chrono::duration<double>(*killed - *started).count();
  auto files = json::parse(sql("SELECT parts FROM recordings;"), json::Repeats::last_wins);
  ASSERT_TRUE(files && files->is_array() && !files->empty());
  for (const auto& f : *files) {
    const std::string file = f.get<std::string>();
    auto decode = run_program("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    ASSERT_TRUE(decode);
    EXPECT_TRUE(decode->status.success()) << file;
    EXPECT_EQ(decode->err, "") << file;
    auto probe = run_program("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration",
                                                  "-of", "csv=p=0", file});
    ASSERT_TRUE(probe);
    EXPECT_NEAR(std::atof(probe->out.c_str()), recorded, 4.0) << file;
  }
}

}  // namespace
}  // namespace plumacast::store_test
