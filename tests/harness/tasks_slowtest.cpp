// The program as a user runs it, headless: plumacast_harness commands
// --tasks with the monitor loop and the other long-lived tasks, a direct
// room served by a real ffmpeg on 127.0.0.1, the user's stop and start, and
// the safe shutdown at the end of input.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "../support/flv_source.hpp"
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

template <class F>
bool eventually(F&& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

Result<os::Captured> run(const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::string> input = std::nullopt) {
  os::Command cmd(program);
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = 120s;
  options.input = std::move(input);
  return os::run_capture(std::move(cmd), options);
}

// The harness with the tasks, fed line by line; its replies are collected.
class Harness {
 public:
  explicit Harness(const fs::path& data) {
    os::Command cmd(PLUMACAST_HARNESS);
    cmd.args({"commands", "--data", data.string(), "--tasks"})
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
          replies_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
    });
  }
  ~Harness() {
    input_ = os::Fd();
    if (child_.pid() > 0 && !child_.wait_for(180s)) child_.kill_and_wait();
    if (reader_.joinable()) reader_.join();
  }
  // Sends one command and waits (bounded) for its reply.
  std::string call(const std::string& line) {
    std::unique_lock lock(mutex_);
    const std::size_t before = replies_.size();
    const std::string framed = line + "\n";
    if (::write(input_.get(), framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()))
      return "write failed";
    if (!cv_.wait_for(lock, 120s, [&] { return replies_.size() > before; })) return "no reply";
    return replies_[before];
  }
  // The end of input; the exit code of the safe shutdown.
  std::optional<int> finish() {
    input_ = os::Fd();
    auto st = child_.wait_for(180s);
    if (!st) return std::nullopt;
    return st->code_or_signal();
  }

 private:
  os::Child child_;
  os::Fd input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
};

class TasksRun : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    db_ = data_ / "plumacast.db";
    // The settings as the settings form saves them: the system's ffmpeg and
    // the smallest safety line.
    auto snapshot = run(PLUMACAST_HARNESS, {"commands", "--data", data_.string()},
                        R"({"cmd":"get_snapshot","args":{}})"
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
    auto saved = run(PLUMACAST_HARNESS, {"commands", "--data", data_.string()}, save.dump() + "\n");
    ASSERT_TRUE(saved);
    ASSERT_NE(saved->out.find(R"("ffmpeg_path":"/usr/bin/ffmpeg")"), std::string::npos)
        << saved->out;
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

TEST_F(TasksRun, ALiveAutoRoomRecordsStopsOnRequestAndStartsAgainOnRequest) {
  auto source = std::make_unique<test_support::FlvSource>(60);
  ASSERT_TRUE(source->listening());
  Harness harness(data_);
  json::Value import = json::Value::object();
  import["cmd"] = "import_rooms";
  import["args"]["text"] = source->url();
  import["args"]["autoRecord"] = true;
  ASSERT_NE(harness.call(import.dump()).find(R"("added":1)"), std::string::npos);
  const std::string room = sql("SELECT id FROM rooms;");

  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM recordings;") == "1"; }, 60s));
  const std::string id = sql("SELECT id FROM recordings;");
  const std::string file = sql("SELECT file_path FROM recordings;");
  EXPECT_EQ(sql("SELECT status || '|' || integrity_status || '|' || parts FROM recordings;"),
            "录制中|待检测|[" + json::to_string(file) + "]");
  EXPECT_EQ(sql("SELECT status FROM rooms;"), "录制中");
  EXPECT_EQ(sql("SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs WHERE "
                "event IN ('live_detected','space_prediction','record_preflight',"
                "'record_start','detect_start') ORDER BY id);"),
            "live_detected,space_prediction,record_preflight,record_start");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='record_start';"),
            "OD | mp4 | " + file);

  // A few seconds of media, then the user's stop from the main window.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(file, ec) > 100'000 && !ec;
      },
      60s));
  EXPECT_EQ(harness.call(R"({"window":"main","cmd":"stop_recording","args":{"roomId":")" + room +
                         R"("}})"),
            R"({"ok":null})");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='stop_request';"),
            "来源：main；录制任务：" + id);
  ASSERT_TRUE(eventually(
      [&] {
        return sql("SELECT ended_at IS NOT NULL AND status NOT IN ('录制中','收尾中','校验中') "
                   "FROM recordings WHERE id='" +
                   id + "';") == "1";
      },
      120s));
  auto streams = run("/usr/bin/ffprobe",
                     {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file});
  ASSERT_TRUE(streams);
  EXPECT_NE(streams->out.find("h264"), std::string::npos) << streams->out;
  EXPECT_NE(streams->out.find("aac"), std::string::npos) << streams->out;
  auto decode = run("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(decode);
  EXPECT_TRUE(decode->status.success());
  EXPECT_EQ(decode->err, "");

  // The room stays live, yet the user's stop holds it.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "1");

  // A new stream on the same address and the user's start.
  const int port = source->port();
  source.reset();
  test_support::FlvSource again(60, "320x240", port);
  ASSERT_TRUE(again.listening());
  EXPECT_EQ(harness.call(R"({"window":"main","cmd":"start_recording","args":{"roomId":")" + room +
                         R"("}})"),
            R"({"ok":null})");
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "2");

  EXPECT_EQ(harness.finish(), std::optional<int>(0));
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE status IN ('录制中','收尾中','校验中');"),
            "0");
  EXPECT_TRUE(no_ffmpeg_left());
}

}  // namespace
}  // namespace plumacast::store_test
