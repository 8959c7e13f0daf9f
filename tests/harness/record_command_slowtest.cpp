// plumacast_harness record: a stored direct room served by a real ffmpeg on
// 127.0.0.1, recorded from its start through its finishing, with the stops
// written to the tool's standard input.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/stream_source.hpp"
#include "harness_child.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `record` running on one room, its stops written to its input.
class Recorder : public HarnessChild {
 public:
  Recorder(const fs::path& data, const std::string& room)
      : HarnessChild({"record", "--data", data.string(), "--room", room}, 120s) {}
};

class RecordCommand : public HarnessDataTest {
 protected:
  std::string add_room(const std::string& url) {
    base::json::Value import = base::json::Value::object();
    import["cmd"] = "import_rooms";
    import["args"]["text"] = url;
    import["args"]["autoRecord"] = false;
    auto added = run_harness({"commands", "--data", data_.string()}, import.dump() + "\n");
    EXPECT_TRUE(added && added->out.find(R"("added":1)") != std::string::npos);
    return sql("SELECT id FROM rooms;");
  }
};

// The user's stop: one complete file, the events in order, the active entry
// once a second while it records, and the exit once the finishing is done.
TEST_F(RecordCommand, StopEndsWithACompleteRecordingAndExits) {
  // The start's check connects to the stream before ffmpeg does: a source
  // that serves every connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 60));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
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
    auto parsed = base::json::parse(line, base::json::Repeats::last_wins);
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
  // The start's check connects to the stream before ffmpeg does: a source
  // that serves every connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 60));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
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
  const std::string saved = change_settings([&](base::json::Value& settings) {
    settings["fallback_record_dir"] = fallback.string();
    settings["reconnect_delay_seconds"] = 2;
  });
  ASSERT_NE(saved.find(R"("ok")"), std::string::npos) << saved;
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
  // Until the fresh part holds media: one that ends without any is dropped,
  // and on a busy machine three seconds were not always enough.
  auto holds_media = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(fallback, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) > 256 * 1024) return true;
    return false;
  };
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !holds_media() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(holds_media());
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
  // The start's check connects to the stream before ffmpeg does: a source
  // that serves every connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 120));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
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

  auto recovered = run_harness({"commands", "--data", data_.string(), "--long-lived"}, "");
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->status.success()) << recovered->err;
  EXPECT_EQ(sql("SELECT status || '|' || (ended_at IS NOT NULL) FROM recordings;"), "异常恢复|1");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='crash_recovery';"), "1");
  const double recorded = std::chrono::duration<double>(*killed - *started).count();
  auto files =
      base::json::parse(sql("SELECT parts FROM recordings;"), base::json::Repeats::last_wins);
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
