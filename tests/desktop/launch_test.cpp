// Opening files, folders and web pages with the system's handlers on a
// desktop that has none: each failure is a Chinese cause, never GLib's
// English sentence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.hpp"
#include "plumacast/desktop/session.hpp"

namespace plumacast::desktop {
namespace {

// No application entries, no MIME associations and no session bus: GIO
// finds no handler for anything (read once, so set before the first call).
class NoHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    const std::string empty = (dir_->path() / "empty").string();
    std::filesystem::create_directories(empty);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
      setenv(name, empty.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + empty + "/no-bus").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  static void TearDownTestSuite() { delete dir_; }
  static test_support::TempDir* dir_;
};
test_support::TempDir* NoHandlers::dir_ = nullptr;

TEST_F(NoHandlers, EachFailureNamesItsCauseInChinese) {
  const auto folder = dir_->path() / "录像";
  std::filesystem::create_directories(folder);
  const auto file = folder / "直播.mp4";
  std::ofstream(file) << "x";
  struct Case {
    const char* what;
    base::Status status;
    const char* cause;
  };
  const Case cases[] = {
      {"file", open_with_default_handler(file), "系统没有可以打开此类文件的程序"},
      {"folder", open_with_default_handler(folder), "系统没有可用的文件管理器"},
      {"missing file", open_with_default_handler(folder / "没有.mp4"), "文件不存在"},
      {"reveal", reveal_in_file_manager(file), "系统没有可用的文件管理器"},
      {"web page", open_uri("https://127.0.0.1:9/"), "系统没有可用的浏览器"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_EQ(c.status.error().message, c.cause) << c.what;
  }
  EXPECT_EQ(open_uri("file:///etc/hostname").error().message, "只能打开 https 地址");
}

}  // namespace
}  // namespace plumacast::desktop
