// The backend harness over the real desktop layer (--desktop): the login
// commands open real WebKitGTK windows, `windows` lists them and `eval` runs
// a script in one; commands from the mini window change nothing.

#include <gtest/gtest.h>

#include <sstream>

#include "../store/store_fixture.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast {
namespace {

using store_test::run_program;

// Sends command lines to one harness process with real windows and checks its replies as parsed
// JSON. The cmd helper builds a command line that names the window it claims to come from, and run
// feeds all lines at once and collects the replies in order. The lines of a test share that
// process, so a window opened by one line is there for the later ones, and the position of a reply
// matches that of its line.
std::string cmd(std::string_view window, std::string_view name, std::string_view args = "{}") {
  return "{\"window\":\"" + std::string(window) + "\",\"cmd\":\"" + std::string(name) +
         "\",\"args\":" + std::string(args) + "}";
}

std::vector<base::json::Value> run(const std::filesystem::path& data,
                                   const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  auto r = store_test::run_program(
      {PLUMACAST_HARNESS, "commands", "--data", data.string(), "--desktop"}, input);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  std::vector<base::json::Value> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // Replies are objects or arrays, so a line that starts otherwise is not one and must not shift
    // the positions that the test indexes.
    if (line.empty() || (line.front() != '{' && line.front() != '[')) continue;  // engine noise
    auto v = base::json::parse(line, base::json::Repeats::last_wins);
    EXPECT_TRUE(v) << line;
    // A line that does not parse is reported above and left out, so the size check in the test
    // fails as well.
    if (v) out.push_back(*v);
  }
  return out;
}

TEST(DesktopLoginCommands, WindowsAreListedEvaluatedAndGuarded) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  test_support::TempDir data("plumacast-desktop-logins");
  const std::string consent = R"({"consent":true,"source":""})";
  // The order carries the test: each "windows" line shows the state left by the commands before
  // it, first after the refusals, then after the logins, then after the logout.
  auto out = run(data.path(), {
                                  // From the mini window every login command is refused.
                                  cmd("mini", "open_tiktok_login", consent),
                                  cmd("mini", "open_bigo_login", consent),
                                  "windows",
                                  cmd("main", "open_tiktok_login", consent),
                                  cmd("main", "open_bigo_login", consent),
                                  "windows",
                                  "eval tiktok-login JSON.stringify(navigator.userAgent)",
                                  "eval nowhere 1",
                                  cmd("mini", "logout_tiktok"),
                                  cmd("main", "logout_tiktok"),
                                  "windows",
                              });
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0]["err"], base::json::Value("TK 登录只允许由主界面本人操作"));
  EXPECT_TRUE(out[1].contains("err")) << out[1].dump();
  // An empty list shows that the refused commands opened no window, not just that they answered
  // with an error.
  EXPECT_EQ(out[2], base::json::Value::array());
  EXPECT_EQ(out[3]["ok"]["status"], base::json::Value("checking")) << out[3].dump();
  EXPECT_TRUE(out[4].contains("ok")) << out[4].dump();

  // Both official windows, shown, at their size, on their first pages.
  ASSERT_TRUE(out[5].is_array());
  // Keyed by label, so the checks do not depend on the order in which windows are listed.
  std::map<std::string, base::json::Value> windows;
  for (const auto& w : out[5]) windows[w["label"].get<std::string>()] = w;
  // Must come before the lookups below, because operator[] adds an empty entry for a label that is
  // not there.
  ASSERT_EQ(windows.size(), 2u) << out[5].dump();
  for (const char* label : {"tiktok-login", "bigo-login"}) {
    const auto& w = windows[label];
    EXPECT_EQ(w["visible"], base::json::Value(true)) << label;
    EXPECT_EQ(w["width"], base::json::Value(1000)) << label;
    EXPECT_EQ(w["height"], base::json::Value(720)) << label;
  }
  EXPECT_EQ(windows["tiktok-login"]["uri"], base::json::Value("https://www.tiktok.com/login"));

  // The script returns JSON text and the reply carries the string it stands for, without extra
  // quotes. The page sees this Windows Chrome identity, not one that names WebKitGTK.
  EXPECT_EQ(out[6]["ok"], base::json::Value("Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                                            "AppleWebKit/537.36 Chrome/131 Safari/537.36"))
      << out[6].dump();
  EXPECT_TRUE(out[7].contains("err"));
  EXPECT_TRUE(out[8].contains("err")) << out[8].dump();
  EXPECT_EQ(out[9]["ok"]["status"], base::json::Value("logged_out")) << out[9].dump();
  ASSERT_TRUE(out[10].is_array());
  // The refused logout from the mini window came first, so only the one from the main window
  // closed the TikTok window. The Bigo window stays open.
  ASSERT_EQ(out[10].size(), 1u) << out[10].dump();
  EXPECT_EQ(out[10][0]["label"], base::json::Value("bigo-login"));
}

}  // namespace
}  // namespace plumacast
