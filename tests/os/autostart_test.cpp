/*
 * Autostart entries are written into a throwaway config folder and checked from several sides: as
 * raw text, by desktop-file-validate, through GIO's own reader, and by asking the library whether
 * the entry counts as on. The fixture points XDG_CONFIG_HOME at a fresh temporary folder before
 * each test and puts the old value back afterwards, so the user's real autostart folder is left
 * alone. That variable belongs to the whole process, so these tests must not run side by side in
 * threads of one process.
 */
#include "plumacast/os/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace plumacast::os {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// desktop-file-validate's verdict and everything it printed.
std::pair<int, std::string> validate(const fs::path& file) {
  // popen only hands over standard output, so the validator's complaints are merged in with 2>&1.
  // The quotes keep blanks in the path together.
  std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = ::pclose(p);
  // When the tool is not installed the shell exits with 127, so a missing validator fails the test
  // instead of passing unnoticed.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plumacast-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (old != nullptr) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_) {
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  // Empty means the variable was not set at all, which TearDown restores with unsetenv rather than
  // with an empty value.
  std::optional<std::string> old_xdg_;
};

TEST_F(Autostart, EntryAppearsValidatesAndDisappears) {
  auto entry = program_autostart_entry("com.plumacast.desktop", "Revuzoz Live Recorder");
  ASSERT_TRUE(entry) << entry.error().message;
  auto exe = self_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(entry->executable, *exe);
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));

  // The suffix is added even though this id already ends in ".desktop". The fixture creates
  // neither "config" nor "autostart", so set_autostart has to.
  const fs::path file = dir_ / "config" / "autostart" / "com.plumacast.desktop.desktop";
  EXPECT_EQ(autostart_file("com.plumacast.desktop").value(), file);
  EXPECT_EQ(autostart_enabled(*entry).value(), false);

  ASSERT_TRUE(set_autostart(*entry, true));
  ASSERT_TRUE(fs::exists(file));
  auto [rc, out] = validate(file);
  EXPECT_EQ(rc, 0) << out << read_text(file);
  // The leading newline keeps "TryExec=" from matching, and the trailing one proves that no
  // further argument follows.
  EXPECT_NE(read_text(file).find("\nExec=" + exe->string() + " --autostart\n"), std::string::npos)
      << read_text(file);
  EXPECT_EQ(autostart_enabled(*entry).value(), true);
  // Nothing but the entry is left in the folder (the temporary file is gone).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(set_autostart(*entry, false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(autostart_enabled(*entry).value(), false);
  // Switching off what is already off is fine.
  EXPECT_TRUE(set_autostart(*entry, false));
}

TEST_F(Autostart, AwkwardProgramPathsAreQuotedAndStillValid) {
  AutostartEntry entry{"odd", "泰萨直播录屏", dir_ / "my apps" / "a\"b$c%d\\e", {"--autostart"}};
  // Traced for the file name a"b$c%d\e: quoting puts a backslash before the quote, the dollar and
  // the backslash. Escaping the value then doubles each backslash, so the single one in the name
  // ends up as four, and % becomes %%.
  auto line = autostart_exec_line(entry);
  ASSERT_TRUE(line);
  // Quoted word with ", $ and \ escaped, then the value's own \\ and %%.
  EXPECT_EQ(*line,
            "\"" + (dir_ / "my apps").string() + "/a\\\\\"b\\\\$c%%d\\\\\\\\e\" --autostart");
  ASSERT_TRUE(set_autostart(entry, true));
  auto file = autostart_file("odd").value();
  auto [rc, out] = validate(file);
  EXPECT_EQ(rc, 0) << out << read_text(file);
  EXPECT_EQ(autostart_enabled(entry).value(), true);

  AutostartEntry broken = entry;
  // A line break would end the Exec line early, so the entry is refused before anything is
  // written.
  broken.executable = "/opt/line\nbreak";
  EXPECT_FALSE(autostart_exec_line(broken));
  EXPECT_FALSE(set_autostart(broken, true));
}

// The session reads the entry through the desktop-entry rules: with the
// program there it is an application with our icon; once the program is
// removed the entry is passed over instead of failing at every login.
TEST_F(Autostart, TheSessionPassesOverTheEntryOnceTheProgramIsGone) {
  const fs::path program = dir_ / "opt dir" / "plumacast";
  fs::create_directories(program.parent_path());
  // The copy keeps the execute permission of the original, without which TryExec would not accept
  // it.
  fs::copy_file("/bin/true", program);
  AutostartEntry entry{"com.plumacast.desktop", "泰萨直播录屏", program, {"--autostart"}};
  ASSERT_TRUE(set_autostart(entry, true));
  const auto file = autostart_file(entry.app_id).value();
  const std::string text = read_text(file);
  // Unlike Exec, TryExec takes the path unquoted, even with the blank in "opt dir".
  EXPECT_NE(text.find("\nTryExec=" + program.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.plumacast.desktop\n"), std::string::npos) << text;
  auto [rc, out] = validate(file);
  EXPECT_EQ(rc, 0) << out << text;

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_NE(info, nullptr) << text;
  // The icon belongs to info and must not be released here, while the string made from it below is
  // ours to free.
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
  ASSERT_NE(icon, nullptr);
  gchar* icon_text = g_icon_to_string(icon);
  EXPECT_STREQ(icon_text, "com.plumacast.desktop");
  g_free(icon_text);
  g_object_unref(info);

  fs::remove(program);
  // The entry file itself is still there; GIO returns null because the program named by TryExec is
  // missing.
  EXPECT_EQ(g_desktop_app_info_new_from_filename(file.c_str()), nullptr);
}

TEST_F(Autostart, EntryOfAMovedOrHiddenProgramCountsAsOff) {
  AutostartEntry entry{"moved", "Revuzoz Live Recorder", "/opt/old/plumacast", {"--autostart"}};
  ASSERT_TRUE(set_autostart(entry, true));
  AutostartEntry now = entry;
  now.executable = "/opt/new/plumacast";
  // The entry exists, but it starts another program than the one asked about. Writing it again
  // under the same id replaces the old path.
  EXPECT_EQ(autostart_enabled(now).value(), false);
  ASSERT_TRUE(set_autostart(now, true));
  EXPECT_EQ(autostart_enabled(now).value(), true);

  const auto file = autostart_file("moved").value();
  // Exec still matches at this point, so only the added key can turn the answer to off.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(autostart_enabled(now).value(), false);
}

TEST_F(Autostart, RelativeConfigHomeFallsBackToHome) {
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const char* home = std::getenv("HOME");
  if (home == nullptr) GTEST_SKIP() << "no HOME";
  // Only the path is computed; nothing is written to the real home folder.
  EXPECT_EQ(autostart_file("x").value(), fs::path(home) / ".config" / "autostart" / "x.desktop");
}

}  // namespace
}  // namespace plumacast::os
