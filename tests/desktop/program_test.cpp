// The program as a user starts it: the real plumacast binary on the test's X
// display, each test with its own home, data, configuration and runtime
// folders.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/os/child_process.hpp"
#include "program_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using program_test::eventually;
using program_test::read_file;
using program_test::run_text;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("plumacast-program-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    for (const char* d : {"home", "data", "config", "runtime", "cache"})
      fs::create_directories(root_ / d);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  void TearDown() override {
    children_.clear();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path app_data() const { return root_ / "data" / "com.plumacast.desktop"; }
  fs::path database() const { return app_data() / "plumacast.db"; }
  fs::path socket() const { return root_ / "runtime" / "com.plumacast.desktop" / "instance.sock"; }

  os::Child& start(const std::vector<std::string>& args = {}, bool capture_stderr = false) {
    return start_program(PLUMACAST_BIN, args, capture_stderr);
  }
  os::Child& start_program(const fs::path& program, const std::vector<std::string>& args = {},
                           bool capture_stderr = false) {
    os::Command command(program.string());
    command.args(args)
        .env("HOME", (root_ / "home").string())
        .env("XDG_DATA_HOME", (root_ / "data").string())
        .env("XDG_CONFIG_HOME", (root_ / "config").string())
        .env("XDG_RUNTIME_DIR", (root_ / "runtime").string())
        .env("XDG_CACHE_HOME", (root_ / "cache").string())
        .stderr_mode(capture_stderr ? os::Stdio::pipe : os::Stdio::null);
    auto child = command.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    children_.push_back(std::move(*child));
    return children_.back();
  }

  // Every start-up step is done once the tray item of the first program
  // started is on the session bus (the last thing the start-up makes).
  bool ready() const {
    if (!fs::exists(socket()) || children_.empty()) return false;
    return program_test::run_text(
               "gdbus call --session --dest org.freedesktop.DBus --object-path "
               "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
               "org.kde.StatusNotifierItem-" +
               std::to_string(children_.back().pid()) + "-1 2>&1")
               .find("true") != std::string::npos;
  }

  std::string sql(const std::string& query) const {
    return program_test::run_text("sqlite3 '" + database().string() + "' \"" + query + "\" 2>&1");
  }

  static std::vector<std::string> windows(const std::string& name, bool only_visible) {
    return program_test::windows_named(name, only_visible);
  }

  // A JSON string of `text`.
  static std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  static std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  static int stop(os::Child& child) {
    ::kill(child.pid(), SIGTERM);
    auto status = child.wait_for(20s);
    return status ? status->code_or_signal() : -1;
  }

  fs::path root_;
  std::list<os::Child> children_;  // stable references
};

constexpr const char* kMain = "泰萨直播录屏";
constexpr const char* kMini = "泰萨直播录屏 · 迷你控制";

TEST_F(Program, ShowsMainCentredWithMiniHiddenAndStopsSafelyOnSigterm) {
  auto& app = start();
  ASSERT_TRUE(eventually([&] { return ready() && windows(kMain, true).size() == 1; }));
  auto id = windows(kMain, true).front();
  std::string geometry = program_test::run_text("xdotool getwindowgeometry --shell " + id);
  EXPECT_NE(geometry.find("WIDTH=820"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=572"), std::string::npos) << geometry;
  // Centred on the 1280 × 800 screen of the test server.
  EXPECT_NE(geometry.find("X=230"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Y=114"), std::string::npos) << geometry;
  EXPECT_EQ(windows(kMini, false).size(), 1u);
  EXPECT_TRUE(windows(kMini, true).empty());

  EXPECT_EQ(stop(app), 0);
  EXPECT_EQ(sql("SELECT event FROM event_logs ORDER BY id"),
            "startup\napp_exit_requested\nshutdown_finalize\n");
  EXPECT_FALSE(fs::exists(socket()));
}

// The mini window comes up at the top centre of the screen, clear of the
// main window's footer and of its dialogs' buttons, which sit low; moved by
// the user, it is where they left it at the next start.
TEST_F(Program, TheMiniWindowKeepsThePlaceTheUserGaveItAcrossRuns) {
  for (int run = 0; run < 2; ++run) {
    auto& app = start();
    ASSERT_TRUE(eventually([&] { return ready() && windows(kMain, true).size() == 1; }));
    // The tray's "显示迷你录制窗", clicked through the menu protocol.
    const std::string item = "--dest org.kde.StatusNotifierItem-" + std::to_string(app.pid()) +
                             "-1 --object-path /MenuBar";
    const std::string layout =
        run_text("gdbus call --session " + item +
                 " --method com.canonical.dbusmenu.GetLayout 0 ' -1' '[]' 2>&1");
    const auto label = layout.find("显示迷你录制窗");
    ASSERT_NE(label, std::string::npos) << layout << " [" << item << "]";
    const auto open = layout.rfind("(", layout.rfind("{", label));
    ASSERT_NE(open, std::string::npos) << layout;
    const int id = std::atoi(layout.c_str() + open + 1);
    ASSERT_GT(id, 0) << layout;
    run_text("gdbus call --session " + item + " --method com.canonical.dbusmenu.Event " +
             std::to_string(id) + " clicked '<0>' 0 2>&1");
    ASSERT_TRUE(eventually([&] { return windows(kMini, true).size() == 1; })) << layout;
    const auto mini = windows(kMini, true).front();
    const auto geometry = [&] { return run_text("xdotool getwindowgeometry --shell " + mini); };
    if (run == 0) {
      // (1280 - 360) / 2 on the test server's screen, a margin below its top.
      ASSERT_TRUE(eventually([&] { return geometry().find("X=460\nY=16\n") != std::string::npos; }))
          << geometry();
      run_text("xdotool windowmove " + mini + " 100 500");
      ASSERT_TRUE(eventually([&] {
        return sql("SELECT value FROM app_state WHERE key = 'mini_window_place'") ==
               "{\"x\":100,\"y\":500}\n";
      })) << sql("SELECT * FROM app_state");
    } else {
      ASSERT_TRUE(eventually([&] {
        return geometry().find("X=100\nY=500\n") != std::string::npos;
      })) << geometry();
    }
    EXPECT_EQ(stop(app), 0);
  }
}

// The window's and the tray's icon are the page's bitmap: drawing its SVG
// loaded librsvg into the program, where it stayed (some 7 MB resident).
TEST_F(Program, TheIconsAreDrawnWithoutTheSvgRenderer) {
  auto& app = start();
  ASSERT_TRUE(eventually([&] { return ready() && windows(kMain, true).size() == 1; }));
  const std::string maps = read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  ASSERT_NE(maps.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(maps.find("librsvg"), std::string::npos);
  EXPECT_EQ(stop(app), 0);
}

TEST_F(Program, AutostartShowsNoWindowAndASecondLaunchBringsMainForward) {
  auto& app = start({"--autostart"});
  ASSERT_TRUE(eventually([&] { return ready(); }));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(windows(kMain, true).empty());
  EXPECT_TRUE(windows(kMini, true).empty());

  // A later automatic launch changes nothing; a plain one shows "main". Both end at once.
  for (const auto& args : {std::vector<std::string>{"--autostart"}, std::vector<std::string>{}}) {
    auto& second = start(args);
    auto status = second.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code_or_signal(), 0);
    if (!args.empty()) {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(windows(kMain, true).empty());
    }
  }
  EXPECT_TRUE(eventually([&] { return windows(kMain, true).size() == 1; }, 5s));
  EXPECT_EQ(stop(app), 0);
}

// A look-alike of the automatic launch is no launch at all: refused at once
// with exit code 2, before a window, and never handed on to the running copy.
TEST_F(Program, ArgumentsThatOnlyResembleAutostartAreRefused) {
  for (const auto& args : {std::vector<std::string>{"--AUTOSTART"},
                           std::vector<std::string>{"--autostart", "--autostart=1"}}) {
    auto& refused = start(args);
    auto status = refused.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code_or_signal(), 2) << args.back();
  }
  EXPECT_TRUE(windows(kMain, true).empty());
  EXPECT_FALSE(fs::exists(database()));

  auto& app = start({"--autostart"});
  ASSERT_TRUE(eventually([&] { return ready(); }));
  auto& refused = start({"--AUTOSTART"});
  auto status = refused.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code_or_signal(), 2);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(windows(kMain, true).empty());
  EXPECT_EQ(stop(app), 0);
}

TEST_F(Program, PreviousPanicIsLoggedOnceRedactedAndDeleted) {
  fs::create_directories(app_data());
  const auto log = app_data() / "last-panic.log";
  {
    std::ofstream out(log);
    out << "2026-12-15T08:00:00.125+08:00\nlocation=src/x.cpp:12\nmessage=拉流失败 "
           "https://live.example.com/a.flv?token=1\n";
  }
  for (int run = 0; run < 2; ++run) {
    auto& app = start();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    EXPECT_EQ(stop(app), 0);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='previous_internal_panic'"), "1\n");
  }
  EXPECT_EQ(
      sql("SELECT level || '|' || message FROM event_logs WHERE event='previous_internal_panic'"),
      "error|检测到上次运行发生内部异常，请导出诊断信息交给客服\n");
  std::string details = sql("SELECT details FROM event_logs WHERE event='previous_internal_panic'");
  EXPECT_EQ(details.find("live.example.com"), std::string::npos) << details;
  EXPECT_NE(details.find("[链接已隐藏]"), std::string::npos) << details;
  EXPECT_NE(details.find("location=src/x.cpp:12"), std::string::npos) << details;
}

// Without a user-dirs file the recordings go to $HOME/Videos: the first
// start stores that folder in the settings and makes it; a Videos folder
// named later gets no empty folder while the settings record elsewhere.
TEST_F(Program, TheDefaultRecordingFolderFollowsTheXdgRuleAndIsMadeOnlyWhenUsed) {
  const fs::path videos = root_ / "home" / "Videos" / kMain;
  {
    auto& app = start();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    EXPECT_EQ(stop(app), 0);
  }
  EXPECT_TRUE(fs::is_directory(videos));
  EXPECT_FALSE(fs::exists(app_data() / kMain));
  const std::string harness = PLUMACAST_HARNESS;
  const std::string db = "'" + database().string() + "'";
  auto settings =
      nlohmann::json::parse(program_test::run_text(harness + " store-load-settings " + db));
  EXPECT_EQ(settings["record_dir"], videos.string());

  // The user records elsewhere; then the desktop names another Videos folder.
  settings["record_dir"] = (root_ / "chosen").string();
  std::ofstream(root_ / "settings.json") << settings.dump();
  ASSERT_EQ(
      program_test::run_text(harness + " store-write-settings " + db + " - < '" +
                             (root_ / "settings.json").string() + "' >/dev/null 2>&1; echo $?"),
      "0\n");
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  children_.clear();
  {
    auto& app = start();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    EXPECT_EQ(stop(app), 0);
  }
  EXPECT_FALSE(fs::exists(root_ / "home" / "Filme" / kMain));
  EXPECT_FALSE(fs::exists(app_data() / kMain));
}

TEST_F(Program, AnUnreadableDatabaseEndsStartUpAndLeavesAPanicLog) {
  fs::create_directories(app_data());
  {
    std::ofstream out(database(), std::ios::binary);
    out << std::string(8192, 'x');
  }
  auto& app = start({}, true);
  auto status = app.wait_for(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code_or_signal(), 101);
  std::string err;
  while (auto chunk = app.stderr_pipe().read_some()) {
    if (chunk->empty()) break;
    err += *chunk;
  }
  EXPECT_NE(err.find("failed to initialize Revuzoz Live Recorder"), std::string::npos) << err;
  std::string report = program_test::read_file(app_data() / "last-panic.log");
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << report;
  EXPECT_EQ(report.back(), '\n');
  EXPECT_TRUE(lines[0].starts_with("20")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("location=") && lines[1].find(".cpp:") != std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("message=failed to initialize Revuzoz Live Recorder"))
      << lines[2];
}

// The web processes of the page windows: children of the program named
// WebKitWebProcess.
std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = program_test::read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.starts_with("WebKitWebProces")) out.push_back(std::stoi(name));
  }
  return out;
}

// Seconds since the process started.
double process_age(pid_t pid) {
  std::string stat = program_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field;) ++i;  // fields 3 .. 21
  unsigned long long start = 0;
  rest >> start;
  double uptime = 0;
  std::istringstream(program_test::read_file("/proc/uptime")) >> uptime;
  return uptime - static_cast<double>(start) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(Program, AKilledPageProcessIsLoggedAndThePageReloads) {
  auto& app = start();
  ASSERT_TRUE(eventually([&] { return ready() && !web_processes(app.pid()).empty(); }));
  // Only processes that have finished starting are killed: WebKit ends the
  // whole program when a web process dies while it is still being launched
  // (a spare one it starts ahead, or the page's next one), which under load
  // is easily hit. Both windows share one page process; only "main" has the
  // guard, and its page gets a fresh process.
  auto settled = [&] {
    std::vector<pid_t> out;
    for (pid_t pid : web_processes(app.pid()))
      if (process_age(pid) >= 3) out.push_back(pid);
    return out;
  };
  std::vector<pid_t> before;
  bool logged = false;
  for (int round = 0; round < 8 && !logged; ++round) {
    (void)program_test::eventually([&] { return !settled().empty(); }, 10s);
    before = settled();
    for (pid_t pid : before) ::kill(pid, SIGKILL);
    logged = program_test::eventually(
        [&] {
          return sql("SELECT count(*) FROM event_logs WHERE event='ui_process_failed'") != "0\n";
        },
        8s);
    ASSERT_FALSE(app.try_wait()) << "the program ended in round " << round;
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(
      sql("SELECT level || '|' || message || '|' || details FROM event_logs WHERE "
          "event='ui_process_failed' ORDER BY id LIMIT 1"),
      "warning|检测到界面进程异常，录制进程不受界面重载影响|kind=RendererExited; action=Reload\n");
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : web_processes(app.pid()))
      if (std::find(before.begin(), before.end(), pid) == before.end()) return true;
    return false;
  }));
  if (const char* shot = std::getenv("PLUMACAST_SCREENSHOT")) {
    std::this_thread::sleep_for(8s);
    program_test::run_text(std::string("import -window root ") + shot);
  }
  EXPECT_EQ(stop(app), 0);
}

// A hung page: WebKit reports the hang once, and the guard reloads only
// after 15 s of reports, so the hang must be reported again while it lasts.
// Input keeps WebKit asking the stopped processes.
TEST_F(Program, AHungPageIsReportedThenReloaded) {
  auto& app = start();
  ASSERT_TRUE(eventually([&] { return ready() && windows(kMain, true).size() == 1; }));
  std::this_thread::sleep_for(2s);
  auto stopped = web_processes(app.pid());
  ASSERT_FALSE(stopped.empty());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  auto rows = [&] {
    return sql("SELECT details FROM event_logs WHERE event='ui_process_failed' ORDER BY id");
  };
  const std::string report = "kind=RendererUnresponsive; action=Report\n";
  const std::string reload = "kind=RendererUnresponsive; action=Reload\n";
  bool reloaded = false;
  for (int i = 0; i < 40 && !reloaded; ++i) {
    // Real (XTest) input over the centred window: sent events do not count for WebKit.
    program_test::run_text("xdotool mousemove " + std::to_string(400 + i % 7 * 20) +
                           " 300 key Tab 2>/dev/null");
    std::this_thread::sleep_for(1500ms);
    reloaded = rows().find(reload) != std::string::npos;
  }
  EXPECT_TRUE(reloaded) << rows();
  // The hang was reported first, once, then reloaded.
  EXPECT_EQ(rows().substr(0, report.size() + reload.size()), report + reload);
  // The reload cannot reach a stopped process: after its grace that process
  // is ended and the page gets a fresh one.
  auto fresh = [&] {
    for (pid_t pid : web_processes(app.pid()))
      if (std::find(stopped.begin(), stopped.end(), pid) == stopped.end()) return true;
    return false;
  };
  EXPECT_TRUE(eventually(fresh, 40s));
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = web_processes(app.pid());
        return std::none_of(stopped.begin(), stopped.end(), [&](pid_t pid) {
          return std::find(now.begin(), now.end(), pid) != now.end();
        });
      },
      20s));
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  EXPECT_EQ(stop(app), 0);
}

// 200 automatic rooms whose resolver helper never answers, the program
// beside that helper as an installation has it: SIGTERM stops the checks
// in flight (their helpers with them) and the program exits with 0 at
// once, not after a helper's own 45 s.
TEST_F(Program, ManyRoomsWhoseChecksHangStopCleanlyOnSigterm) {
  const fs::path install = root_ / "install";
  fs::create_directories(install / "bin");
  fs::copy_file(PLUMACAST_BIN, install / "plumacast");
  const fs::path pids = root_ / "helper-pids";
  {
    std::ofstream out(install / "bin" / "linkscout");
    out << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(install / "bin" / "linkscout", fs::perms::owner_all);
  // An import takes at most 50 rooms.
  std::string imports;
  for (int batch = 0; batch < 4; ++batch) {
    std::string rooms;
    for (int i = 0; i < 50; ++i)
      rooms += "https://www.huya.com/" + std::to_string(80000 + batch * 50 + i) + "\n";
    imports +=
        R"({"cmd":"import_rooms","args":{"autoRecord":true,"text":)" + json_text(rooms) + "}}\n";
  }
  fs::create_directories(app_data());
  (void)run_text("printf '%s' " + shell_quoted(imports) + " | '" + PLUMACAST_HARNESS +
                 "' commands --data '" + app_data().string() + "' 2>/dev/null");
  ASSERT_EQ(sql("SELECT count(*) FROM rooms WHERE auto_record = 1"), "200\n");

  auto& app = start_program(install / "plumacast");
  auto helper_pids = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(pids));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return helper_pids().size() >= 3; }, 60s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(app), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  for (const auto& pid : helper_pids()) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    EXPECT_TRUE(close == std::string::npos || stat.substr(close + 2, 1) == "Z") << pid;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM rooms WHERE last_error != ''"), "0\n");
}

// A page process that cannot notice the program going away (stopped here,
// as a page in an endless loop would be) is ended with the program.
TEST_F(Program, QuittingLeavesNoHungPageProcessBehind) {
  auto& app = start();
  ASSERT_TRUE(eventually([&] { return ready() && windows(kMain, true).size() == 1; }));
  std::this_thread::sleep_for(2s);
  auto stopped = web_processes(app.pid());
  ASSERT_FALSE(stopped.empty());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  EXPECT_EQ(stop(app), 0);
  auto ended = [](pid_t pid) {
    const std::string stat = program_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  };
  for (pid_t pid : stopped) {
    EXPECT_TRUE(eventually([&] { return ended(pid); }, 20s)) << pid;
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace plumacast
