/*
 * Runs the helper lookup, the FFmpeg setting and the helper runner against real shell scripts in a
 * throwaway folder tree. The fixture builds the tree before a test and removes it afterwards, and
 * the tests fill it with scripts, folders or links. Some pass the base folder to the lookup
 * directly. Others set it for the whole process, so it has to be reset when a test ends. The
 * runner tests start children for real and check their output, exit code, environment and time
 * limit.
 */
#include "plumacast/os/sidecar.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace plumacast::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// base_ (root_/app) plays the program's folder, which makes root_ the parent folder whose bin/ and
// libexec/ also matter.
class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests running at the same time out of each other's
    // trees.
    root_ = fs::temp_directory_path() /
            ("pc-sidecar-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that was killed may have left a tree of this name.
    fs::remove_all(root_);
    base_ = root_ / "app";
    fs::create_directories(base_ / "bin");
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override {
    // The base outlives the test object: left set, it would point later tests in this process at a
    // deleted folder.
    set_lookup_base(std::nullopt);
    fs::remove_all(root_);
  }

  // An executable shell script at `p`.
  static void script(const fs::path& p, const std::string& body = "exit 0") {
    // ofstream creates no folders and would fail without a word.
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could not be started.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path root_, base_;
};

// The folder decides before the suffix does: a suffixed helper in libexec/plumacast beats a plain
// one in app/bin, while within app/bin the plain name wins over the suffixed one.
TEST_F(Sidecar, CandidatesAreTriedInOrderAndTheFirstFileWins) {
  const std::string triple(target_triple());
  const auto& b = base_;
  const fs::path p = root_;
  struct Case {
    const char* what;
    const char* name;
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    std::optional<fs::path> expected;
  } cases[] = {
      {"bin/ beside the program beats the program's own folder",
       "ffmpeg",
       {b / "ffmpeg", b / "bin" / "ffmpeg"},
       {},
       b / "bin" / "ffmpeg"},
      {"the plain name beats the suffixed one",
       "ffmpeg",
       {b / "bin" / ("ffmpeg-" + triple), b / "bin" / "ffmpeg"},
       {},
       b / "bin" / "ffmpeg"},
      {"only the suffixed copy in the program's folder",
       "linkscout",
       {b / ("linkscout-" + triple)},
       {},
       b / ("linkscout-" + triple)},
      {"a folder with the helper's name is skipped",
       "ffmpeg",
       {b / "ffmpeg"},
       {b / "bin" / "ffmpeg"},
       b / "ffmpeg"},
      {"bin/ beside the parent folder comes last",
       "vocalis",
       {p / "bin" / "vocalis", p / "vocalis"},
       {},
       p / "bin" / "vocalis"},
      {"the installed helper folder beats every folder beside the program",
       "linkscout",
       {b / "bin" / "linkscout", b / "linkscout", p / "libexec" / "plumacast" / "linkscout"},
       {},
       p / "libexec" / "plumacast" / "linkscout"},
      {"a suffixed installed helper beats a plain one beside the program",
       "vocalis-fast",
       {b / "bin" / "vocalis-fast", p / "libexec" / "plumacast" / ("vocalis-fast-" + triple)},
       {},
       p / "libexec" / "plumacast" / ("vocalis-fast-" + triple)},
      {"an installed folder of the helper's name is skipped",
       "ffmpeg",
       {b / "bin" / "ffmpeg"},
       {p / "libexec" / "plumacast" / "ffmpeg"},
       b / "bin" / "ffmpeg"},
      {"nothing there", "linkscout", {}, {b / "bin" / "linkscout"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // This also removes the folders SetUp made, so the lookup has to pass over candidate folders
    // that do not exist. Files of the previous case would otherwise win.
    fs::remove_all(root_);
    for (const auto& f : c.folders) fs::create_directories(f);
    for (const auto& f : c.files) script(f);
    auto got = sidecar_path_from(base_, c.name);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      // The message carries the name as asked for, without the suffix or the paths tried.
      EXPECT_EQ(got.error().message, std::string("缺少侧车程序：") + c.name);
    }
  }
}

TEST_F(Sidecar, LinksAreFollowedAndNamesThatArePathsAreRefused) {
  fs::create_symlink("/bin/sh", base_ / "bin" / "wechat-watch");
  fs::create_symlink(root_ / "nowhere", base_ / "bin" / "wechat-capture");
  // The answer is the link's own path, not /bin/sh. A link to nowhere counts as missing.
  EXPECT_EQ(sidecar_path_from(base_, "wechat-watch").value(), base_ / "bin" / "wechat-watch");
  EXPECT_EQ(sidecar_path_from(base_, "wechat-capture").error().message,
            "缺少侧车程序：wechat-capture");
  // With this script in place, sub/tool and ../bin/sub/tool both lead from app/bin to a real file,
  // so only the form of the name can refuse them.
  script(base_ / "bin" / "sub" / "tool");
  for (const char* name : {"sub/tool", "../bin/sub/tool", "", ".", ".."}) {
    EXPECT_FALSE(sidecar_path_from(base_, name).has_value()) << name;
  }
}

TEST_F(Sidecar, LookupBaseIsTheExecutableFolderUnlessSet) {
  char exe[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(lookup_base(), fs::path(exe).parent_path());
  set_lookup_base(base_);
  EXPECT_EQ(lookup_base(), base_);
  script(base_ / "bin" / "linkscout");
  EXPECT_EQ(sidecar_path("linkscout").value(), base_ / "bin" / "linkscout");
  // Found again after a replacement: nothing is cached.
  fs::remove(base_ / "bin" / "linkscout");
  EXPECT_FALSE(sidecar_path("linkscout").has_value());
  script(base_ / "linkscout");
  EXPECT_EQ(sidecar_path("linkscout").value(), base_ / "linkscout");
}

TEST_F(Sidecar, TheBuildLinksDebiansFfmpegWhereTheLookupFindsIt) {
  const fs::path helper_dir = PLUMACAST_TEST_HELPER_DIR;
  // A program built into bin/ sees its helpers as siblings.
  set_lookup_base(helper_dir);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    auto got = sidecar_path(tool);
    ASSERT_TRUE(got.has_value()) << tool;
    EXPECT_TRUE(fs::is_symlink(*got));
    // read_symlink gives the stored target as written, so the link has to hold the absolute path
    // itself.
    EXPECT_EQ(fs::read_symlink(*got), fs::path("/usr/bin") / tool);
  }
  auto ran = run_sidecar(sidecar_path("ffmpeg").value(), {"-hide_banner", "-version"}, 20s, "");
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_TRUE(ran->stdout_bytes.starts_with("ffmpeg version"));
}

// A blank setting means the normal lookup. Any other value stands alone: a wrong one is an error
// even though app/bin/ffmpeg is there to be found.
TEST_F(Sidecar, FfmpegSettingHasNoFallBack) {
  set_lookup_base(base_);
  script(base_ / "bin" / "ffmpeg");
  // Outside the folders the lookup tries, so this path can only come from the setting.
  const fs::path own = root_ / "own-ffmpeg";
  script(own);
  struct Case {
    std::string setting;
    std::optional<fs::path> path;
    const char* error;
  } cases[] = {
      {"", base_ / "bin" / "ffmpeg", nullptr},
      {"  \t\u3000", base_ / "bin" / "ffmpeg", nullptr},
      {own.string(), own, nullptr},
      {root_.string(), std::nullopt, "设置的 FFmpeg 路径不存在"},
      {(root_ / "missing").string(), std::nullopt, "设置的 FFmpeg 路径不存在"},
      // Used as stored: the spaces are part of the name.
      {" " + own.string() + " ", std::nullopt, "设置的 FFmpeg 路径不存在"},
  };
  for (const auto& c : cases) {
    auto got = ffmpeg_executable(c.setting);
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.setting;
      EXPECT_EQ(*got, *c.path);
    } else {
      ASSERT_FALSE(got.has_value()) << c.setting;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  fs::remove(base_ / "bin" / "ffmpeg");
  EXPECT_EQ(ffmpeg_executable(" ").error().message, "缺少侧车程序：ffmpeg");
}

// What the child sees of the proxy variables, one per line.
std::string child_proxy_view(std::string_view proxy) {
  // The script expands ${NAME-unset}, without a colon, so a variable set to nothing prints "NAME="
  // and a missing one prints "NAME=unset".
  auto ran = run_sidecar(
      "/bin/sh",
      {"-c",
       "for v in HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy NO_PROXY "
       "no_proxy; do eval \"printf '%s=%s\\n' $v \\\"\\${$v-unset}\\\"\"; done"},
      5s, proxy);
  EXPECT_TRUE(ran.has_value());
  return ran ? ran->stdout_bytes : "";
}

TEST_F(Sidecar, ProxyReachesTheChildTrimmedAndBlankChangesNothing) {
  ::setenv("HTTP_PROXY", "http://inherited:1", 1);
  ::setenv("NO_PROXY", "localhost", 1);
  ::unsetenv("all_proxy");
  // HTTPS_PROXY is whatever the machine running the test has, so the expected line is built from
  // it.
  const std::string untouched =
      "HTTP_PROXY=http://inherited:1\n"
      "HTTPS_PROXY=" +
      std::string(std::getenv("HTTPS_PROXY") ? std::getenv("HTTPS_PROXY") : "unset") + "\n";
  for (const char* blank : {"", "  ", "\t\u3000"}) {
    const std::string seen = child_proxy_view(blank);
    EXPECT_TRUE(seen.starts_with(untouched)) << seen;
    EXPECT_NE(seen.find("all_proxy=unset\nNO_PROXY=localhost\n"), std::string::npos) << seen;
  }
  // The leading space and the trailing no-break space are gone. NO_PROXY is emptied, not unset, so
  // the inherited localhost exception no longer holds.
  EXPECT_EQ(child_proxy_view(" socks5://127.0.0.1:1080\u00a0"),
            "HTTP_PROXY=socks5://127.0.0.1:1080\n"
            "HTTPS_PROXY=socks5://127.0.0.1:1080\n"
            "ALL_PROXY=socks5://127.0.0.1:1080\n"
            "http_proxy=socks5://127.0.0.1:1080\n"
            "https_proxy=socks5://127.0.0.1:1080\n"
            "all_proxy=socks5://127.0.0.1:1080\n"
            "NO_PROXY=\n"
            "no_proxy=\n");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
}

TEST_F(Sidecar, RunnerResultsAndErrors) {
  const fs::path helper = base_ / "bin" / "wechat-capture";
  // A non-zero exit is still a result, with both streams kept apart.
  script(helper, "printf '{\"ok\":false}' >&2; printf partial; exit 1");
  auto ran = run_sidecar(helper, {}, 5s, "");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->stderr_bytes, "{\"ok\":false}");
  EXPECT_EQ(ran->stdout_bytes, "partial");

  // Arguments arrive in order, one each, spaces and all.
  script(helper, "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  EXPECT_EQ(run_sidecar(helper, {"--pid", "42", "a b", ""}, 5s, "")->stdout_bytes,
            "[--pid][42][a b][]");

  // Removed between the lookup and the start.
  const fs::path found = sidecar_path_from(base_, "wechat-capture").value();
  fs::remove(found);
  // The failed start names the full path, unlike the lookup's missing-helper message.
  EXPECT_EQ(run_sidecar(found, {}, 5s, "").error().message, "无法启动 " + found.string());

  script(helper, "sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sidecar(helper, {}, 200ms, "").error().message, "侧车程序运行超时");
  // Well below the script's 30 seconds: the runner must return soon after its limit instead of
  // waiting for the sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  std::stop_source stop;
  stop.request_stop();
  // The stop precedes the start and must still be noticed; otherwise the 5s limit would end the
  // run with the timeout message.
  EXPECT_EQ(run_sidecar(helper, {}, 5s, "", stop.get_token()).error().message, "侧车程序已停止");
}

}  // namespace
}  // namespace plumacast::os
