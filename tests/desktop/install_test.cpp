// The program as `cmake --install` lays it out: installed once per run into
// a scratch prefix, its desktop files checked by the freedesktop validators,
// and the installed program started on the test's X display, where it must
// find its helpers in the installed tree. The Debian package is built from
// the same rules (Package.*, slow).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/review/local.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/store.hpp"
#include "program_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using program_test::eventually;
using program_test::read_file;
using program_test::run_text;

constexpr const char* kAppId = "com.plumacast.desktop";

// A path as one word of a shell command (the test paths hold no quote).
std::string shell_word(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Exit code and combined output of a shell command.
std::pair<int, std::string> run_status(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A shell command run while it holds the build tree's install lock.
std::string locked(const std::string& command) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "flock " + shell_word(fs::path(PLUMACAST_BUILD_DIR) / "install-tests.lock") + " sh -c " +
         quoted + "'";
}

// The value of `key` in the main group of a desktop entry.
std::optional<std::string> entry_value(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  bool main_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      main_group = line == "[Desktop Entry]";
    } else if (main_group && line.starts_with(key + "=")) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

// Files under `root` (links not followed) whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (program_test::read_file(e.path()).find(needle) != std::string::npos)
      out.push_back(fs::relative(e.path(), root).string());
  }
  return out;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
  const std::string d = program_test::read_file(p);
  if (d.size() < 24 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(d[at])) << 24) |
           (std::uint32_t(std::uint8_t(d[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(d[at + 2])) << 8) | std::uint32_t(std::uint8_t(d[at + 3]));
  };
  return {be(16), be(20)};
}

// One prefix for the whole run: installing takes a moment.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_dir_ = new test_support::TempDir("plumacast-install");
    // The tree has one manifest, written by each install of it (the
    // package's too): the other program of these tests installs beside
    // this one, so each install and the read of its manifest hold a lock.
    const fs::path manifest =
        prefix_dir_->path().parent_path() / (prefix_dir_->path().filename().string() + ".manifest");
    auto [code, out] = run_status(locked(
        "cmake --install " + shell_word(PLUMACAST_BUILD_DIR) + " --prefix " + shell_word(prefix()) +
        " && cp " + shell_word(fs::path(PLUMACAST_BUILD_DIR) / "install_manifest.txt") + " " +
        shell_word(manifest)));
    install_code_ = code;
    install_output_ = out;
    manifest_ = program_test::read_file(manifest);
    fs::remove(manifest);
  }
  static void TearDownTestSuite() {
    delete prefix_dir_;
    prefix_dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_code_, 0) << install_output_; }

  static fs::path prefix() { return prefix_dir_->path(); }
  static const std::string& manifest() { return manifest_; }
  static fs::path helpers() { return prefix() / "libexec" / "plumacast"; }
  static fs::path desktop_entry() {
    return prefix() / "share" / "applications" / (std::string(kAppId) + ".desktop");
  }

  static inline test_support::TempDir* prefix_dir_ = nullptr;
  static inline int install_code_ = -1;
  static inline std::string install_output_;
  static inline std::string manifest_;
};

TEST_F(Installed, TheTreeHoldsTheProgramItsHelpersAndItsDesktopFiles) {
  EXPECT_TRUE(fs::is_regular_file(prefix() / "bin" / "plumacast"));
  // Nothing else in bin/: a package must not put its own ffmpeg, or a
  // helper, beside Debian's programs.
  std::vector<std::string> in_bin;
  for (const auto& e : fs::directory_iterator(prefix() / "bin"))
    in_bin.push_back(e.path().filename().string());
  EXPECT_EQ(in_bin, std::vector<std::string>{"plumacast"});

  std::vector<std::string> programs = {"linkscout"};
#ifdef PLUMACAST_WITH_VOCALIS
  programs.insert(programs.end(), {"vocalis", "vocalis-fast"});
#endif
  // Only a model given to the build is installed, never the tests' own.
#ifdef PLUMACAST_REAL_MODEL
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/plumacast/models" / review::kModelFile));
#else
  EXPECT_FALSE(fs::exists(prefix() / "share/plumacast"));
#endif
  for (const auto& p : programs) {
    EXPECT_TRUE(fs::is_regular_file(helpers() / p)) << p;
    EXPECT_EQ(::access((helpers() / p).c_str(), X_OK), 0) << p;
  }
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    ASSERT_TRUE(fs::is_symlink(helpers() / tool)) << tool;
    EXPECT_TRUE(fs::read_symlink(helpers() / tool).is_relative()) << tool;
    EXPECT_TRUE(fs::equivalent(helpers() / tool, fs::path("/usr/bin") / tool)) << tool;
  }

  const fs::path icons = prefix() / "share" / "icons" / "hicolor";
  EXPECT_EQ(program_test::read_file(icons / "scalable/apps" / (std::string(kAppId) + ".svg")),
            program_test::read_file(fs::path(PLUMACAST_SOURCE_DIR) / "src/frontend/icon.svg"));
  for (int size : kIconSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(icons / folder / "apps" / (std::string(kAppId) + ".png")),
              (std::pair<std::uint32_t, std::uint32_t>{size, size}))
        << folder;
  }

  const fs::path doc = prefix() / "share/doc/plumacast";
  EXPECT_EQ(program_test::read_file(doc / "copyright"),
            program_test::read_file(fs::path(PLUMACAST_SOURCE_DIR) / "data/copyright"));
  EXPECT_TRUE(fs::is_regular_file(doc / "changelog.gz"));
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/man/man1/plumacast.1.gz"));
}

// The manifest lists every file the install made, as installed (the
// uninstall of the README removes exactly it), and nothing else.
TEST_F(Installed, TheTreesManifestListsEveryInstalledFile) {
  std::vector<std::string> listed;
  std::istringstream lines(manifest());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) listed.push_back(line);
  std::vector<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(prefix()))
    if (e.is_symlink() || !e.is_directory()) installed.push_back(e.path().string());
  std::sort(listed.begin(), listed.end());
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(listed, installed);
}

// The shipped programs carry the protections Debian builds its own with:
// they parse replies from the internet.
TEST_F(Installed, TheTreesProgramsAreHardened) {
#ifdef PLUMACAST_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer build checks the same faults its own way and is never installed";
#endif
  std::vector<fs::path> programs = {prefix() / "bin/plumacast", helpers() / "linkscout"};
#ifdef PLUMACAST_WITH_VOCALIS
  programs.insert(programs.end(), {helpers() / "vocalis", helpers() / "vocalis-fast"});
#endif
  for (const auto& p : programs) {
    // Control-flow protection is compiled in, but its mark is a note the
    // gold linker does not write (Debian's own ffmpeg has none either).
    auto [code, out] = run_status("hardening-check --nocfprotection " + shell_word(p));
    EXPECT_EQ(code, 0) << out;
    for (const char* item : {" Position Independent Executable: yes", " Stack protected: yes",
                             " Fortify Source functions: yes", " Read-only relocations: yes",
                             " Immediate binding: yes"})
      EXPECT_NE(out.find(item), std::string::npos) << item << "\n" << out;
  }
}

// Only a program run from the build tree may look there: nothing installed
// names the checkout or the build tree (source paths of asserts and
// reports, a development model folder).
TEST_F(Installed, TheTreeNamesNoPathOfTheBuildMachine) {
#ifdef PLUMACAST_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer build names its sources for its reports and is never installed";
#endif
  EXPECT_EQ(files_holding(prefix(), PLUMACAST_SOURCE_DIR), std::vector<std::string>{});
  EXPECT_EQ(files_holding(prefix(), PLUMACAST_BUILD_DIR), std::vector<std::string>{});
}

TEST_F(Installed, TheMenuEntryAndTheAppStreamDataPassTheirValidators) {
  const std::string entry = program_test::read_file(desktop_entry());
  EXPECT_EQ(entry_value(entry, "Exec"), (prefix() / "bin" / "plumacast").string());
  EXPECT_EQ(entry_value(entry, "Icon"), kAppId);
  EXPECT_EQ(entry_value(entry, "Categories"), "AudioVideo;Recorder;");
  EXPECT_EQ(entry_value(entry, "Name[zh_CN]"), "泰萨直播录屏");
  EXPECT_EQ(entry_value(entry, "Name"), "Revuzoz Live Recorder");
  EXPECT_TRUE(entry_value(entry, "Comment[zh_CN]").has_value());
  EXPECT_TRUE(entry_value(entry, "Comment").has_value());

  auto [entry_code, entry_out] = run_status("desktop-file-validate " + shell_word(desktop_entry()));
  EXPECT_EQ(entry_code, 0) << entry_out;
  EXPECT_EQ(entry_out, "");

  const fs::path metainfo = prefix() / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml");
  const std::string xml = program_test::read_file(metainfo);
  EXPECT_NE(xml.find("<id>com.plumacast.desktop</id>"), std::string::npos);
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">com.plumacast.desktop.desktop</launchable>"),
            std::string::npos);
  auto [meta_code, meta_out] =
      run_status("appstreamcli validate --no-net --pedantic " + shell_word(metainfo));
  EXPECT_EQ(meta_code, 0) << meta_out;
}

#ifdef PLUMACAST_WITH_VOCALIS
// The transcript worker and its model as the installed program finds them:
// from its own folder, never from the build tree. An install without a
// model says so; with the build's model copied in, the installed worker
// answers.
TEST_F(Installed, TheInstalledWorkerAndModelAreFoundAndAnswer) {
  const fs::path models = prefix() / "share/plumacast/models";
  os::set_lookup_base(prefix() / "bin");
#ifndef PLUMACAST_REAL_MODEL
  auto missing = review::locate_worker();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, review::kNoModel);
  fs::create_directories(models);
  fs::copy_file(fs::path(PLUMACAST_BUILD_DIR) / "models" / review::kModelFile,
                models / review::kModelFile);
#endif
  auto location = review::locate_worker();
  os::set_lookup_base(std::nullopt);
  ASSERT_TRUE(location.has_value()) << location.error().message;
  EXPECT_EQ(location->exe.parent_path(), helpers());
  EXPECT_EQ(location->model, prefix() / "share/plumacast/models" / review::kModelFile);
  auto worker = review::spawn_worker(location->exe, location->model, 1, std::nullopt);
  ASSERT_TRUE(worker.has_value()) << worker.error().message;
  core::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto ready = review::wait_ready(**worker, cancel);
  EXPECT_TRUE(ready.has_value()) << ready.error().message;
  auto control = review::request(**worker, R"({"kind":"threads","threads":1})", cancel);
  ASSERT_TRUE(control.has_value()) << control.error().message;
  EXPECT_EQ((*control)["configured"], true);
  EXPECT_TRUE(review::finish_worker(**worker, false).has_value());
#ifndef PLUMACAST_REAL_MODEL
  std::error_code ec;
  fs::remove_all(prefix() / "share/plumacast", ec);
#endif
}
#endif

// A proxy that takes every connection and answers none, so a helper that
// asks through it stays running long enough to be seen.
class SilentProxy {
 public:
  SilentProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        std::lock_guard lock(mutex_);
        held_.push_back(c);
        if (n > 0) requests_.emplace_back(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~SilentProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  // Closes the connections held so far, so their clients fail at once.
  void release() {
    std::lock_guard lock(mutex_);
    for (int c : held_) ::close(c);
    held_.clear();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
  std::vector<std::string> requests_;
};

// Children of `parent` whose program is `exe`.
std::vector<pid_t> children_running(pid_t parent, const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
    const std::string stat = program_test::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// The installed program started as a user starts it: first with a room of a
// platform that only linkscout resolves (asking through a proxy that never
// answers, so it stays running long enough to be seen), then with a direct
// stream that ffmpeg serves on 127.0.0.1, recorded through the installed
// ffmpeg link.
TEST_F(Installed, TheInstalledProgramComesUpRecordsAndRunsItsHelpers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  test_support::TempDir root("plumacast-installed-run");
  for (const char* d : {"home", "data", "config", "runtime", "cache", "recordings"})
    fs::create_directories(root.path() / d);
  fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  const fs::path db = root.path() / "data" / kAppId / "plumacast.db";
  fs::create_directories(db.parent_path());

  const fs::path flv = root.path() / "source.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 120));
  test_support::StreamSource source(flv, {"paced"});
  SilentProxy proxy;

  const std::string harness = PLUMACAST_HARNESS;
  const std::string dbq = shell_word(db);
  ASSERT_EQ(
      run_status(harness + " store-open " + dbq + " " + shell_word(root.path() / "recordings"))
          .first,
      0);
  auto settings =
      nlohmann::json::parse(program_test::run_text(harness + " store-load-settings " + dbq));
  settings["record_dir"] = (root.path() / "recordings").string();
  settings["proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_EQ(run_status("echo " + shell_word(settings.dump()) + " | " + harness +
                       " store-write-settings " + dbq + " -")
                .first,
            0);
  ASSERT_EQ(run_status(harness + " store-add-room " + dbq +
                       " https://www.douyu.com/100 斗鱼房间 douyu '' '' 1")
                .first,
            0);
  ASSERT_EQ(run_status("sqlite3 " + dbq +
                       " \"UPDATE app_state SET value='1' WHERE key='monitor_enabled'\"")
                .first,
            0);

  os::Command command((prefix() / "bin" / "plumacast").string());
  command.env("HOME", (root.path() / "home").string())
      .env("XDG_DATA_HOME", (root.path() / "data").string())
      .env("XDG_CONFIG_HOME", (root.path() / "config").string())
      .env("XDG_RUNTIME_DIR", (root.path() / "runtime").string())
      .env("XDG_CACHE_HOME", (root.path() / "cache").string())
      .stderr_mode(os::Stdio::null);
  auto spawned = command.spawn();
  ASSERT_TRUE(spawned) << spawned.error().message;
  os::Child app = std::move(*spawned);
  auto stop_app = [&] {
    ::kill(app.pid(), SIGTERM);
    auto status = app.wait_for(60s);
    return status ? status->code_or_signal() : -1;
  };

  std::vector<std::string> shown;
  ASSERT_TRUE(eventually(
      [&] {
        shown = program_test::windows_named("泰萨直播录屏", true);
        return shown.size() == 1;
      },
      30s));
  const std::string window = shown.front();
  // The menu entry's StartupWMClass is the class of the window it opens.
  const std::string wm_class = program_test::run_text("xprop -id " + window + " WM_CLASS");
  const auto startup_class =
      entry_value(program_test::read_file(desktop_entry()), "StartupWMClass");
  ASSERT_TRUE(startup_class.has_value());
  EXPECT_NE(wm_class.find(", \"" + *startup_class + "\""), std::string::npos) << wm_class;

  // The installed linkscout, started by the program for the Douyu room.
  const fs::path linkscout = helpers() / "linkscout";
  EXPECT_TRUE(eventually([&] { return !children_running(app.pid(), linkscout).empty(); }, 60s));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : proxy.requests())
          if (r.find("douyu.com") != std::string::npos) return true;
        return false;
      },
      10s));

  // The Douyu room goes and its check ends, so none is still running when
  // the program exits: a check left running at the exit crashes it.
  ASSERT_EQ(run_status("sqlite3 " + dbq + " \"DELETE FROM rooms WHERE platform='douyu'\"").first,
            0);
  proxy.release();
  EXPECT_TRUE(eventually([&] { return children_running(app.pid(), linkscout).empty(); }, 60s));

  // Then without the proxy, which ffmpeg would use too, a direct room: it
  // is recorded through the installed ffmpeg link.
  settings["proxy"] = "";
  ASSERT_EQ(run_status("echo " + shell_word(settings.dump()) + " | " + harness +
                       " store-write-settings " + dbq + " -")
                .first,
            0);
  ASSERT_EQ(run_status(harness + " store-add-room " + dbq + " " + shell_word(source.url()) +
                       " 测试直播间 direct '' '' 1")
                .first,
            0);
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  auto recording_bytes = [&] {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root.path() / "recordings", ec))
      if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
  };
  EXPECT_TRUE(eventually(
      [&] { return !children_running(app.pid(), ffmpeg).empty() && recording_bytes() > 50'000; },
      60s))
      << program_test::run_text("sqlite3 " + dbq +
                                " 'SELECT event, message FROM event_logs ORDER BY id'");
  EXPECT_EQ(program_test::run_text("sqlite3 " + dbq +
                                   " \"SELECT status FROM rooms WHERE platform='direct'\""),
            "录制中\n");
  for (pid_t pid : children_running(app.pid(), ffmpeg)) {
    const std::string cmdline =
        program_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), (helpers() / "ffmpeg").string());
  }

  if (const char* shot = std::getenv("PLUMACAST_SCREENSHOT")) {
    // Two polls of the page, so the room's card shows the running recording.
    std::this_thread::sleep_for(6s);
    program_test::run_text("import -window " + window + " " +
                           shell_word(std::string(shot) + ".full.png") + " && convert " +
                           shell_word(std::string(shot) + ".full.png") +
                           " -colors 96 -strip PNG8:" + shell_word(shot) + " && rm -f " +
                           shell_word(std::string(shot) + ".full.png"));
  }
  EXPECT_EQ(stop_app(), 0) << program_test::read_file(db.parent_path() / "last-panic.log");
}

// The Debian package from the same install rules, built once from the
// tree that is already built (cpack only runs the install rules) and
// unpacked once for the checks.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new test_support::TempDir("plumacast-deb");
    unpacked_ = new test_support::TempDir("plumacast-deb-x");
    auto [code, log] =
        run_status(locked("cd " + shell_word(out_->path()) + " && cpack -G DEB --config " +
                          shell_word(fs::path(PLUMACAST_BUILD_DIR) / "CPackConfig.cmake")));
    log_ = log;
    if (code != 0) return;
    for (const auto& e : fs::directory_iterator(out_->path()))
      if (e.path().extension() == ".deb") deb_ = e.path();
    if (deb_ && run_status("dpkg-deb -x " + shell_word(*deb_) + " " + shell_word(unpacked_->path()))
                        .first != 0)
      deb_.reset();
  }
  static void TearDownTestSuite() {
    delete out_;
    delete unpacked_;
  }
  void SetUp() override { ASSERT_TRUE(deb_) << log_; }
  static const fs::path& deb() { return *deb_; }
  static const fs::path& root() { return unpacked_->path(); }

  static inline test_support::TempDir* out_ = nullptr;
  static inline test_support::TempDir* unpacked_ = nullptr;
  static inline std::optional<fs::path> deb_;
  static inline std::string log_;
};

TEST_F(Package, TheDebHoldsTheInstalledTreeAndDeclaresItsRuntime) {
  EXPECT_TRUE(deb().filename().string().starts_with("plumacast_")) << deb();

  const std::string contents = program_test::run_text("dpkg-deb --contents " + shell_word(deb()));
  std::vector<std::string> wanted = {
      "./usr/bin/plumacast",
      "./usr/libexec/plumacast/linkscout",
      "./usr/libexec/plumacast/ffmpeg -> ../../bin/ffmpeg",
      "./usr/libexec/plumacast/ffprobe -> ../../bin/ffprobe",
      "./usr/share/applications/com.plumacast.desktop.desktop",
      "./usr/share/icons/hicolor/scalable/apps/com.plumacast.desktop.svg",
      "./usr/share/metainfo/com.plumacast.desktop.metainfo.xml",
      "./usr/share/doc/plumacast/copyright",
      "./usr/share/doc/plumacast/changelog.gz",
      "./usr/share/man/man1/plumacast.1.gz",
  };
  for (int size : kIconSizes)
    wanted.push_back("./usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                     std::to_string(size) + "/apps/com.plumacast.desktop.png");
#ifdef PLUMACAST_WITH_VOCALIS
  wanted.insert(wanted.end(),
                {"./usr/libexec/plumacast/vocalis", "./usr/libexec/plumacast/vocalis-fast"});
#endif
  for (const auto& w : wanted)
    EXPECT_NE(contents.find(w), std::string::npos) << w << "\n" << contents;
  EXPECT_EQ(contents.find("./usr/bin/ffmpeg"), std::string::npos) << contents;
#ifdef PLUMACAST_REAL_MODEL
  EXPECT_NE(contents.find("./usr/share/plumacast/models/ggml-small-q5_1.bin"), std::string::npos);
#else
  EXPECT_EQ(contents.find(".bin"), std::string::npos) << contents;
#endif

  const std::string depends =
      program_test::run_text("dpkg-deb --field " + shell_word(deb()) + " Depends");
  for (const char* dep :
       {"ffmpeg", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libxlsxwriter", "libdbusmenu-glib4",
        "libsqlite3-0", "libcurl4", "librsvg2-common", "gstreamer1.0-libav", "libopencc"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  EXPECT_EQ(depends.find("appindicator"), std::string::npos) << depends;

  // The packaged menu entry names the packaged program.
  EXPECT_EQ(entry_value(program_test::read_file(root() / "usr/share/applications" /
                                                "com.plumacast.desktop.desktop"),
                        "Exec"),
            "/usr/bin/plumacast");
  // The changelog as Debian reads it.
  EXPECT_EQ(program_test::run_text("dpkg-parsechangelog -l " +
                                   shell_word(root() / "usr/share/doc/plumacast/changelog.gz") +
                                   " -S Version 2>&1"),
            program_test::run_text("dpkg-deb --field " + shell_word(deb()) + " Version"));
  EXPECT_EQ(files_holding(root(), PLUMACAST_SOURCE_DIR), std::vector<std::string>{});
  EXPECT_EQ(files_holding(root(), PLUMACAST_BUILD_DIR), std::vector<std::string>{});
}

// lintian at its default level: no error and no warning. What the pedantic
// level adds is printed for the record.
TEST_F(Package, LintianFindsNoErrorOrWarning) {
  auto [code, out] = run_status("lintian --no-tag-display-limit " + shell_word(deb()));
  std::vector<std::string> bad;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("E: ") || line.starts_with("W: ")) bad.push_back(line);
  EXPECT_EQ(bad, std::vector<std::string>{}) << out;
  EXPECT_EQ(code, 0) << out;
  const std::string pedantic =
      run_status("lintian -EvIL +pedantic --no-tag-display-limit " + shell_word(deb())).second;
  std::printf("lintian:\n%s\nlintian -EvIL +pedantic:\n%s\n", out.c_str(), pedantic.c_str());
  // The programs are built hardened: no tag of the pedantic level says otherwise.
  EXPECT_EQ(pedantic.find(" hardening-"), std::string::npos) << pedantic;
}

// Help and version come before the desktop starts, so they answer without
// a display; the start-up failure without one names no build path.
TEST_F(Package, HelpAndVersionAnswerWithoutADisplay) {
  test_support::TempDir scratch("plumacast-deb-run");
  const fs::path err_file = scratch.path() / "stderr";
  // Exit code, standard output and standard error of the packaged program.
  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  auto run = [&](const std::string& args) {
    auto [code, out] = run_status(
        "{ env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent-home "
        "XDG_DATA_HOME=/nonexistent-data " +
        shell_word(root() / "usr/bin/plumacast") + " " + args + " 2>" + shell_word(err_file) +
        "; }");
    return Run{code, out, program_test::read_file(err_file)};
  };
  for (const char* flag : {"--help", "-h", "--version", "-V"}) {
    const Run r = run(flag);
    EXPECT_EQ(r.code, 0) << flag << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_TRUE(r.out.starts_with("plumacast (Revuzoz Live Recorder) ")) << flag << "\n" << r.out;
    const bool help = std::string(flag).find('h') != std::string::npos;
    EXPECT_EQ(r.out.find("Usage: plumacast") != std::string::npos, help) << flag << "\n" << r.out;
    EXPECT_EQ(r.out.find("用法：plumacast") != std::string::npos, help) << flag;
    EXPECT_EQ(r.out.find("数据文件夹 / Data folder: /nonexistent-data/com.plumacast.desktop\n") !=
                  std::string::npos,
              help)
        << flag << "\n"
        << r.out;
  }
  EXPECT_EQ("plumacast (Revuzoz Live Recorder) " +
                program_test::run_text("dpkg-deb --field " + shell_word(deb()) + " Version"),
            run("--version").out);

  // An option it does not take is refused before anything starts.
  for (const char* wrong : {"--bogus", "-x", "--help=1"}) {
    const Run refused = run(wrong);
    EXPECT_EQ(refused.code, 2) << wrong << "\n" << refused.out << refused.err;
    EXPECT_EQ(refused.out, "") << wrong;
    EXPECT_NE(refused.err.find("Usage: plumacast [--autostart]"), std::string::npos)
        << wrong << "\n"
        << refused.err;
  }

  const Run failed = run("");
  EXPECT_EQ(failed.code, 101) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("failed to build Revuzoz Live Recorder"), std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find(PLUMACAST_SOURCE_DIR), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find(PLUMACAST_BUILD_DIR), std::string::npos) << failed.err;
}

// A package built without a model gives the transcript view the reason and
// what to do, instead of a worker on the tests' model. The AppStream data
// and the menu entry as packaged pass their validators.
TEST_F(Package, WithoutAModelTheViewSaysWhyAndTheDesktopDataValidate) {
  test_support::TempDir data("plumacast-deb-data");
  auto store =
      store::migrate_database(data.path() / "plumacast.db", (data.path() / "rec").string());
  ASSERT_TRUE(store.has_value()) << store.error().message;
  os::set_lookup_base(root() / "usr/bin");
  const auto config = review::build_config(*store, false);
  os::set_lookup_base(std::nullopt);
#ifdef PLUMACAST_REAL_MODEL
  EXPECT_TRUE(config.configured);
  EXPECT_FALSE(config.test_model);
#else
  EXPECT_FALSE(config.configured);
  EXPECT_FALSE(config.test_model);
  EXPECT_EQ(config.reason, "未安装语音模型");
  EXPECT_NE(config.remedy.find("-DVOCALIS_MODEL="), std::string::npos) << config.remedy;
#endif

  const fs::path metainfo = root() / "usr/share/metainfo/com.plumacast.desktop.metainfo.xml";
  auto [meta_code, meta_out] =
      run_status("appstreamcli validate --no-net --pedantic " + shell_word(metainfo));
  EXPECT_EQ(meta_code, 0) << meta_out;
  const std::string xml = program_test::read_file(metainfo);
  for (const char* part :
       {"<project_license>MIT</project_license>", "<developer_name>", "<content_rating",
        "<launchable type=\"desktop-id\">", "<binary>plumacast</binary>", "<description>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  EXPECT_NE(xml.find("<release version=\"" +
                     program_test::run_text("dpkg-deb --field " + shell_word(deb()) +
                                            " Version | tr -d '\\n'") +
                     "\""),
            std::string::npos)
      << xml;
  auto [entry_code, entry_out] =
      run_status("desktop-file-validate " +
                 shell_word(root() / "usr/share/applications/com.plumacast.desktop.desktop"));
  EXPECT_EQ(entry_code, 0) << entry_out;
  EXPECT_EQ(entry_out, "");
}

}  // namespace
}  // namespace plumacast
