// One ffmpeg process of a recording end to end: a real ffmpeg serves an FLV
// stream on 127.0.0.1, plumacast_harness record-part records it, and the
// files and rows are checked with ffprobe, an ffmpeg decode and sqlite3.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../store/store_fixture.hpp"
#include "../support/loopback.hpp"
#include "../support/tinyproxy.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A background program killed (by its pid) when dropped.
class Background {
 public:
  // Looks `args[0]` up through PATH and starts it with both outputs discarded. A spawn that
  // reports failure leaves `pid_` at -1, so the caller has to check `pid()` if it depends on the
  // process.
  explicit Background(const std::vector<std::string>& args) {
    // argv needs writable `char*`, so the strings are copied. The copy has to stay alive and
    // unresized until `posix_spawnp` returns, because `argv` points into it.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    // The guard matters because `kill(-1, ...)` would signal every process this user may signal,
    // not just a child that never started.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Kills it now and reaps it.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    // Once the child is reaped the kernel may reuse its number, so forgetting it keeps the
    // destructor from killing a stranger. It also makes a second call do nothing.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The pid of a running child of `parent` whose command name is `comm`.
std::optional<pid_t> child_named(pid_t parent, const std::string& comm) {
  // Scans the numeric entries of /proc. A process that exits between the listing and the open
  // yields an empty line, finds no parentheses and is skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    // A command name may itself contain spaces or parentheses, so the name runs from the first '('
    // to the last ')'.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // For "812 (ffmpeg) S 790" the ')' is at index 11, so reading starts at index 13 and gives
    // state 'S' and parent 790.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The same line gives `substr(5, 6)`, "ffmpeg". The kernel cuts this name to 15 characters, so
    // a longer `comm` would never match.
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm)
      return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// Whether the process still runs (a zombie no longer does).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No stat line to read means the process is already gone and reaped.
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  // An orphan is reaped by whichever process inherits it, perhaps late, so a zombie has to count
  // as ended or a wait on this could run out for nothing.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Strips the line ending that sqlite3 prints, so that the value can go into a command argument or
// another SQL string.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A clip of test picture and tone, H.264 + AAC, in the container the
// file name's extension asks for.
CliResult make_clip(const fs::path& file, int seconds) {
  // A key frame at least every 25 frames, at 25 frames per second, gives one each second. Streams
  // copied without re-encoding can only be cut cleanly at key frames.
  return run_program({"ffmpeg",
                      "-v",
                      "error",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=160x120:rate=25",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=44100",
                      "-t",
                      std::to_string(seconds),
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-g",
                      "25",
                      "-c:a",
                      "aac",
                      "-shortest",
                      file.string()},
                     "");
}

// Each test gets its own data folder and database, while the source clip is encoded once for the
// suite. A typical test calls `configure`, `add_room`, `serve` and `record` in that order, then
// compares the returned JSON with the database and the files.
class RecordPart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_dir_ = new TempDir();
    const auto r = make_clip(fixture_dir_->path() / "src.flv", 6);
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }
  static void TearDownTestSuite() { delete fixture_dir_; }

  void SetUp() override {
    data_ = dir_.path() / "data";
    // Runs before anything else touches the database: `configure`, `sql` and the later harness
    // runs all work on the one at this path.
    auto r =
        run_program({PLUMACAST_HARNESS, "store-open", db(), (data_ / "recordings").string()}, "");
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }

  std::string db() const { return (data_ / "plumacast.db").string(); }
  std::string sql(std::string_view q) { return sqlite3_output(db(), q); }

  // Writes the settings from the test process before a recording starts. It loads the stored ones
  // first, so fields not named here keep their values. A failed ASSERT leaves only this function,
  // and the calling test goes on.
  void configure(const std::string& format, bool segmented, const fs::path& record_dir,
                 const std::string& proxy = "") {
    auto opened = store::migrate_database(db(), (data_ / "recordings").string());
    ASSERT_TRUE(opened);
    auto settings = store::load_settings(*opened);
    ASSERT_TRUE(settings);
    settings->record_dir = record_dir.string();
    settings->record_format = format;
    settings->segment_enabled = segmented;
    settings->ffmpeg_path = "/usr/bin/ffmpeg";
    settings->proxy = proxy;
    ASSERT_TRUE(store::write_settings(*opened, *settings));
  }

  // The counter gives each room of a test a different address. The id is then read back from the
  // newest row, which works because nothing else adds rooms meanwhile.
  std::string add_room(const std::string& name) {
    auto r = run_program({PLUMACAST_HARNESS, "store-add-room", db(),
                          "https://live.douyin.com/" + std::to_string(++rooms_), name},
                         "");
    EXPECT_EQ(r.output, "added\n");
    return trimmed(sql("SELECT id FROM rooms ORDER BY rowid DESC LIMIT 1;"));
  }

  // Whether something listens on the loopback port, read from the kernel's
  // table: a probing connection would be the one client "-listen 1" takes.
  static bool listening(int port) {
    std::ifstream in("/proc/net/tcp");
    // Room for four hex digits and the terminator: port 8080 becomes "1F90".
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    const std::string local = std::string("0100007F:") + hex;
    for (std::string line; std::getline(in, line);) {
      // An all-zero remote end and state 0A mark a listening socket; an established connection on
      // the same port has other values here.
      if (line.find(local + " 00000000:0000 0A") != std::string::npos) return true;
    }
    return false;
  }

  // Waits (at most 10 s) until a server listens on the port.
  static bool wait_listening(int port) {
    for (int i = 0; i < 200 && !listening(port); ++i) std::this_thread::sleep_for(50ms);
    return listening(port);
  }

  // Serves the fixture as a live FLV stream; answers the stream's address.
  std::string serve(std::unique_ptr<Background>& server) {
    const int port = test_support::free_loopback_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.flv";
    // `-re` sends at playing speed and `-stream_loop -1` repeats the 6 s clip without end, so the
    // recording has to be stopped from its own side. The caller's pointer owns the server and must
    // outlive the recording.
    server = std::make_unique<Background>(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                                 (fixture_dir_->path() / "src.flv").string(), "-c", "copy", "-f",
                                 "flv", "-listen", "1", url});
    EXPECT_TRUE(wait_listening(port));
    return url;
  }

  // Runs one recording to its end and returns the JSON summary the harness prints. The harness
  // must exit with 0 even when ffmpeg failed; ffmpeg's own result is in the summary's `exit_code`.
  base::json::Value record(const std::string& room, const std::string& url,
                           std::vector<std::string> extra) {
    std::vector<std::string> args = {PLUMACAST_HARNESS, "record-part", "--data", data_.string(),
                                     "--room",          room,          "--url",  url};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program(args, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // Log lines may come before the summary, so the last line opening with `{"recording_id"` is
    // taken. With "log\n{..." the match is at 3 and the text starts at 4; with no match, parsing
    // starts at 0.
    const auto last = r.output.find_last_of('{') == std::string::npos
                          ? std::string::npos
                          : r.output.rfind("\n{\"recording_id\"");
    const std::string line = r.output.substr(last == std::string::npos ? 0 : last + 1);
    auto parsed = base::json::parse(line);
    EXPECT_TRUE(parsed) << r.output;
    return parsed ? *parsed : base::json::Value::object();
  }

  // ffprobe's duration of a file, and whether a full decode is silent.
  double probe_duration(const std::string& file) {
    const auto r = run_program(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // `csv=p=0` prints the bare number. `atof` ignores the newline after it and gives 0 for text
    // that is no number.
    return std::atof(r.output.c_str());
  }
  void expect_clean_decode(const std::string& file) {
    const auto r = run_program({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "") << file;
  }

  // Compares the files in the summary with the `recording_parts` rows one by one. The query does
  // not filter by room or recording, so a test that records more than once has to empty the table
  // in between.
  void check_rows(const base::json::Value& out, bool segmented) {
    const auto& files = out["files"];
    ASSERT_TRUE(files.is_array());
    ASSERT_GE(files.size(), 1u);
    const std::string rows =
        sql("SELECT sequence,part_reason,file_path,media_duration_ms FROM recording_parts "
            "ORDER BY sequence;");
    std::vector<std::string> lines;
    std::istringstream in(rows);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Has to be fatal: the loop below indexes `lines` by file number.
    ASSERT_EQ(lines.size(), files.size()) << rows;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string file = files[i].get<std::string>();
      EXPECT_TRUE(fs::exists(file)) << file;
      // Three segmented files give "initial", "initial:segment", "initial:segment"; an unsegmented
      // recording uses only the first form.
      const std::string reason = (segmented && i > 0) ? "initial:segment" : "initial";
      // Sequences count from 0 without gaps. Matching the whole prefix leaves just the duration in
      // milliseconds, so "2520" after it becomes 2.52 s.
      const std::string prefix = std::to_string(i) + "|" + reason + "|" + file + "|";
      ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i] << " vs " << prefix;
      const double stored_s = std::atof(lines[i].substr(prefix.size()).c_str()) / 1000.0;
      const double probed = probe_duration(file);
      // The stored duration may differ from the container's by up to 0.15 s.
      EXPECT_NEAR(stored_s, probed, 0.15) << file;
      expect_clean_decode(file);
    }
  }

  TempDir dir_;
  fs::path data_;
  // Starts at 0 for each test, since gtest builds a new fixture object every time.
  int rooms_ = 0;
  static TempDir* fixture_dir_;
};

TempDir* RecordPart::fixture_dir_ = nullptr;

TEST_F(RecordPart, EveryFormatAsOneFile) {
  for (const std::string format : {"mp4", "flv", "ts", "mkv", "mp3"}) {
    SCOPED_TRACE(format);
    // All five formats share one database, and `check_rows` expects only the rows of the latest
    // recording.
    sql("DELETE FROM recording_parts;");
    configure(format, false, dir_.path() / "videos");
    const std::string room = add_room("主播" + format);
    std::unique_ptr<Background> server;
    const std::string url = serve(server);
    // The media limit should end the run; the 60 s clock is a backstop for a stream that never
    // gets going.
    const auto out = record(room, url, {"--stop-after-media", "2.5", "--stop-after", "60"});
    EXPECT_EQ(out["exit_code"], 0) << out.dump();
    EXPECT_EQ(out["forced"], false);
    // A requested stop is reported as 1 here, while the duration limit tests expect 6.
    EXPECT_EQ(out["stop_cause"], 1);
    EXPECT_GT(out["media_time_us"].get<std::uint64_t>(), 2'000'000u);
    check_rows(out, false);
    const std::string file = out["files"][0].get<std::string>();
    // The number in the file name counts from 001, although the same part has sequence 0 in its
    // row.
    EXPECT_TRUE(file.ends_with("_第001段." + format)) << file;
  }
}

// ffmpeg reads '%' in a segment file name as a pattern, so a room called "100%d" or a folder
// called "50%" could break the output path.
TEST_F(RecordPart, SegmentedWithPercentInNamesAndFolders) {
  const fs::path record_dir = dir_.path() / "videos" / "50%";
  configure("mp4", true, record_dir);
  const std::string room = add_room("100%d 主播😀");
  std::unique_ptr<Background> server;
  const std::string url = serve(server);
  // 25 s cut every 10 s gives parts of about 10, 10 and 5 s, hence at least three files.
  const auto out = record(room, url, {"--stop-after", "25", "--segment-seconds", "10"});
  EXPECT_EQ(out["exit_code"], 0) << out.dump();
  ASSERT_GE(out["files"].size(), 3u) << out.dump();
  for (const auto& f : out["files"]) {
    // The folder keeps its plain '%', while the room name's '%' is expected as the full-width '％'
    // in the next check.
    EXPECT_TRUE(f.get<std::string>().starts_with(record_dir.string())) << f;
    EXPECT_NE(f.get<std::string>().find("100％d 主播😀"), std::string::npos) << f;
  }
  check_rows(out, true);
  // A second final pass keeps the ids (the registration merges by path).
  const std::string ids = sql("SELECT id FROM recording_parts ORDER BY sequence;");
  // As many different ids as files means that no two parts share an id.
  EXPECT_EQ(sql("SELECT count(DISTINCT id) FROM recording_parts;"),
            std::to_string(out["files"].size()) + "\n");
  EXPECT_FALSE(ids.empty());
}

TEST_F(RecordPart, DurationLimitStopsTheRecording) {
  configure("ts", false, dir_.path() / "videos");
  const std::string room = add_room("限时");
  std::unique_ptr<Background> server;
  const std::string url = serve(server);
  const auto began = std::chrono::steady_clock::now();
  // The 8 s limit comes well before the 30 s stop, and a run shorter than 20 s shows that it was
  // the limit that ended it.
  const auto out = record(room, url, {"--limit", "8", "--stop-after", "30"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(out["stop_cause"], 6) << out.dump();
  EXPECT_EQ(out["exit_code"], 0);
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(sql("SELECT duration_limit_reached,status FROM rooms WHERE id='" + room + "';"),
            "1|已达时长上限\n");
  EXPECT_EQ(sql("SELECT status FROM recordings;"), "收尾中\n");
}

// A source that stalls before the limit: the limit counts the wall clock
// too, so it still ends the recording with its own cause.
TEST_F(RecordPart, DurationLimitStopsAStalledRecording) {
  configure("ts", false, dir_.path() / "videos");
  const std::string room = add_room("限时停滞");
  std::unique_ptr<Background> server;
  const std::string url = serve(server);
  const pid_t source = server->pid();
  ASSERT_GT(source, 0);
  // Lets about 3 s of stream through, then freezes the source: the connection stays open but no
  // data comes. Sleeping in 100 ms slices lets a stop request end the wait early.
  std::jthread staller([source](std::stop_token stop) {
    for (int i = 0; i < 30 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    if (!stop.stop_requested()) ::kill(source, SIGSTOP);
  });
  const auto began = std::chrono::steady_clock::now();
  const auto out = record(room, url, {"--limit", "8", "--stop-after", "60"});
  const auto took = std::chrono::steady_clock::now() - began;
  // The thread is joined before the source is resumed; otherwise a late SIGSTOP could land after
  // the SIGCONT and leave it frozen.
  staller.request_stop();
  staller.join();
  ::kill(source, SIGCONT);
  EXPECT_EQ(out["stop_cause"], 6) << out.dump();
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 45s);
  // Less than 8 s of media although the limit was 8 s: the media time alone could not have reached
  // it.
  EXPECT_LT(out["media_time_us"].get<std::uint64_t>(), 8'000'000u) << out.dump();
  EXPECT_EQ(sql("SELECT duration_limit_reached,status FROM rooms WHERE id='" + room + "';"),
            "1|已达时长上限\n");
  EXPECT_EQ(sql("SELECT status FROM recordings;"), "收尾中\n");
}

TEST_F(RecordPart, RefusedAddressAndIgnoredProxy) {
  configure("ts", false, dir_.path() / "videos", "socks5://127.0.0.1:1");
  const std::string room = add_room("代理");
  // Called directly because `record` expects the harness to succeed, and this address must be
  // turned down with status 1.
  auto r = run_program({PLUMACAST_HARNESS, "record-part", "--data", data_.string(), "--room", room,
                        "--url", "file:///etc/passwd"},
                       "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.output.find("直播源地址协议不受支持"), std::string::npos) << r.output;
  std::unique_ptr<Background> server;
  const std::string url = serve(server);
  const auto out = record(room, url, {"--stop-after", "2"});
  EXPECT_EQ(out["exit_code"], 0) << out.dump();
  // The count covers both runs, so the refused address must not have logged the event and the real
  // recording must have logged it once.
  EXPECT_EQ(sql("SELECT count(*),message FROM event_logs WHERE event='ffmpeg_proxy_ignored';"),
            "1|FFmpeg 只能使用 http:// 代理，本次录制未经代理直接连接\n");
}

TEST_F(RecordPart, HttpProxyCarriesTheStream) {
  test_support::Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  configure("flv", false, dir_.path() / "videos", "http://" + proxy.address());
  const std::string room = add_room("经代理");
  std::unique_ptr<Background> server;
  const std::string url = serve(server);
  // Stopped by the media written, not the clock: a busy machine may take
  // its time to connect through the proxy.
  const auto out = record(room, url, {"--stop-after-media", "1.5", "--stop-after", "60"});
  EXPECT_EQ(out["exit_code"], 0) << out.dump();
  EXPECT_GT(out["media_time_us"].get<std::uint64_t>(), 1'000'000u);
  // The stream would also be reachable directly, so a successful recording proves nothing about
  // the proxy; its log has to show the request.
  EXPECT_NE(proxy.log().find("/live.flv"), std::string::npos) << proxy.log();
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='ffmpeg_proxy_ignored';"), "0\n");
}

TEST_F(RecordPart, RtmpAndHlsSources) {
  configure("mp4", false, dir_.path() / "videos");
  const std::string room = add_room("其他协议");
  {
    SCOPED_TRACE("rtmp");
    const int port = test_support::free_loopback_port();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
    // Local to this block, so the RTMP server is killed and reaped before the HLS part starts.
    Background server({"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                       (fixture_dir_->path() / "src.flv").string(), "-c", "copy", "-f", "flv",
                       "-listen", "1", url});
    ASSERT_TRUE(wait_listening(port));
    const auto out = record(room, url, {"--stop-after-media", "2.5", "--stop-after", "60"});
    EXPECT_EQ(out["exit_code"], 0) << out.dump();
    EXPECT_GT(out["media_time_us"].get<std::uint64_t>(), 2'000'000u) << out.dump();
    check_rows(out, false);
  }
  {
    SCOPED_TRACE("hls");
    // The RTMP recording left its row in the same database, which would upset the row count in
    // `check_rows`.
    sql("DELETE FROM recording_parts;");
    const fs::path site = dir_.path() / "hls";
    fs::create_directories(site);
    // A list size of 0 keeps every 2 s segment in the playlist, so the whole 6 s clip can be read
    // from its start.
    const auto made = run_program(
        {"ffmpeg", "-v", "error", "-i", (fixture_dir_->path() / "src.flv").string(), "-c", "copy",
         "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", (site / "live.m3u8").string()},
        "");
    ASSERT_EQ(made.exit_status, 0) << made.output;
    const int port = test_support::free_loopback_port();
    // HLS needs a request for the playlist and one for each segment, more than the single client
    // that ffmpeg's `-listen 1` serves.
    Background server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                       "--directory", site.string()});
    ASSERT_TRUE(wait_listening(port));
    // The playlist ends, so ffmpeg ends by itself once it has read it all.
    const auto out = record(room, "http://127.0.0.1:" + std::to_string(port) + "/live.m3u8",
                            {"--stop-after", "60"});
    EXPECT_EQ(out["exit_code"], 0) << out.dump();
    // More than 5 s of the 6 s clip shows that the recording went through the segments and did not
    // stop after the first.
    EXPECT_GT(out["media_time_us"].get<std::uint64_t>(), 5'000'000u) << out.dump();
    check_rows(out, false);
  }
}

TEST_F(RecordPart, RefusedStreamsEndWithTheirHttpStatus) {
  configure("ts", false, dir_.path() / "videos");
  const std::string room = add_room("拒绝");
  httplib::Server server;
  server.Get("/forbidden.flv", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("no", "text/plain");
  });
  server.Get("/busy.flv", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_content("slow down", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known and the addresses can be built
  // from it.
  const int port = server.bind_to_any_port("127.0.0.1");
  // `listen_after_bind` blocks until `stop` is called, so it needs its own thread.
  std::thread serving([&] { server.listen_after_bind(); });
  for (int i = 0; i < 200 && !server.is_running(); ++i) std::this_thread::sleep_for(10ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* path;
    const char* said;
  };
  for (const Case c :
       {Case{"/forbidden.flv", "403 Forbidden"}, Case{"/busy.flv", "429 Too Many Requests"}}) {
    const auto out = record(room, base + c.path, {"--stop-after", "30"});
    // ffmpeg's failure shows only in the summary: `record` still expects the harness process
    // itself to exit with 0.
    EXPECT_NE(out["exit_code"], 0) << out.dump();
    EXPECT_EQ(out["media_time_us"], 0u) << out.dump();
    // Searches the log tail as dumped text, so it does not matter which of its lines holds the
    // status.
    EXPECT_NE(out["log_tail"].dump().find(c.said), std::string::npos) << out.dump();
  }
  // Must come before the join, which would otherwise wait for a server that never returns.
  server.stop();
  serving.join();
}

// Timestamps that restart every second: the warnings come in a burst.
TEST_F(RecordPart, ConcatenatedClipsSetTheBurstFlag) {
  configure("mp4", false, dir_.path() / "videos");
  const std::string room = add_room("时间戳");
  const fs::path clip = dir_.path() / "a.ts";
  const auto made = make_clip(clip, 1);
  ASSERT_EQ(made.exit_status, 0) << made.output;
  const fs::path joined = dir_.path() / "joined.ts";
  {
    // MPEG-TS can be joined byte by byte. Sixteen copies of a 1 s clip make 15 places where the
    // timestamps jump back. The block closes the file, and so flushes it, before the server reads
    // it.
    const std::string bytes = read_file(clip);
    std::ofstream out(joined, std::ios::binary);
    for (int i = 0; i < 16; ++i) out << bytes;
  }
  const int port = test_support::free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/joined.ts";
  // Played once without a loop, so the source ends by itself and the 60 s stop is only a backstop.
  Background server({"ffmpeg", "-v", "error", "-re", "-i", joined.string(), "-c", "copy", "-f",
                     "mpegts", "-listen", "1", url});
  ASSERT_TRUE(wait_listening(port));
  const auto out = record(room, url, {"--stop-after", "60"});
  EXPECT_EQ(out["exit_code"], 0) << out.dump();
  // Well below the 15 joins, so the test does not depend on every one of them causing a warning.
  EXPECT_GE(out["non_monotonic"].get<std::uint64_t>(), 6u) << out.dump();
  EXPECT_EQ(out["burst"], true) << out.dump();
}

// A crash of the program takes its ffmpeg along: nothing keeps writing.
TEST_F(RecordPart, KillingTheHarnessLeavesNoFfmpeg) {
  configure("flv", false, dir_.path() / "videos");
  const std::string room = add_room("强杀");
  std::unique_ptr<Background> server;
  const std::string url = serve(server);
  // Started in the background, since `record` would wait for the end and this run has to be killed
  // halfway.
  Background harness({PLUMACAST_HARNESS, "record-part", "--data", data_.string(), "--room", room,
                      "--url", url, "--stop-after", "120"});
  ASSERT_GT(harness.pid(), 0);
  std::optional<pid_t> ffmpeg;
  for (int i = 0; i < 400 && !ffmpeg; ++i) {
    std::this_thread::sleep_for(50ms);
    // Has to be found while the harness lives, because an orphan gets a new parent. The serving
    // ffmpeg cannot be mistaken for it, being a child of the test process.
    ffmpeg = child_named(harness.pid(), "ffmpeg");
  }
  ASSERT_TRUE(ffmpeg) << "no ffmpeg child appeared";
  // SIGKILL gives the harness no chance to clean up, so ffmpeg's end cannot come from its normal
  // stop path.
  harness.kill_now();
  bool gone = false;
  // Waits up to 10 s. The source keeps streaming meanwhile, so ffmpeg does not end merely because
  // its input ran out.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !running(*ffmpeg);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "ffmpeg " << *ffmpeg << " outlived the harness";
}

}  // namespace
}  // namespace plumacast::store_test
