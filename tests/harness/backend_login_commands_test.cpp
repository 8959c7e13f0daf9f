// The login status commands through the backend harness, against record
// files sealed in its data folder (no Secret Service: the key file there).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "../store/store_fixture.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast {
namespace {

using store_test::run_program;
using test_support::TempDir;

// Runs login status commands in a harness process and compares its answers with record files that
// the test itself seals. Both sides share one temporary folder: it is the harness's data folder
// and also where this process looks for the sealing key, so a record saved here can be opened
// there. Each run starts a new harness, so only the files carry state from one step to the next.
class BackendLoginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
    ::unsetenv("DISPLAY");
    // The test's records carry the digest of the empty text, so a proxy inherited from the
    // developer's shell could make them look like records from another line.
    for (const char* v :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // Must be set before the first save, and to the same folder that run() passes as --data, or
    // the harness would look for the key elsewhere.
    os::set_sealing_key_folder(dir_.path());
  }

  // Feeds one command per line to a new harness and returns its output split into lines. A bad
  // exit status is only a soft failure, so callers assert the size before they index the result.
  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    auto r = store_test::run_program(
        {PLUMACAST_HARNESS, "commands", "--data", dir_.path().string()}, input);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The names go into the JSON unescaped, so pass only text without quotes or backslashes.
  static std::string cmd(std::string_view window, std::string_view name) {
    return "{\"window\":\"" + std::string(window) + "\",\"cmd\":\"" + std::string(name) +
           "\",\"args\":{}}";
  }

  TempDir dir_{"plumacast-login-commands"};
};

TEST_F(BackendLoginCommands, StatusesFollowTheRecordsAndTheProxyDigest) {
  auto out = run({cmd("main", "bigo_login_status"), cmd("main", "tiktok_login_status")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("\"status\":\"logged_out\""), std::string::npos) << out[0];
  EXPECT_NE(out[1].find("\"status\":\"logged_out\""), std::string::npos) << out[1];

  // A direct line digests as the empty text.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Ties the written-out digest to the function's own result, so a change in the digest fails here
  // and not as a puzzling status later.
  ASSERT_EQ(logins::proxy_digest(""), empty);
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  ASSERT_TRUE(logins::save_bigo(dir_.path() / "bigo-login.dat", {1, true, now, empty, "acc1"}));
  model::Payload p{1, true, now, empty, {}};
  p.cookies.push_back({"sid_tt", "v", ".tiktok.com", "/", 0, true});
  ASSERT_TRUE(logins::save_tiktok(dir_.path() / "tiktok-login.dat", p));
  // The third command repeats the first from the mini window: the record is ready by now, so the
  // refusal can only come from the window's name.
  out = run({cmd("main", "bigo_login_status"), cmd("main", "tiktok_login_status"),
             cmd("mini", "bigo_login_status")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find("\"status\":\"ready\""), std::string::npos) << out[0];
  EXPECT_NE(out[1].find("\"status\":\"ready\""), std::string::npos) << out[1];
  EXPECT_NE(out[2].find("BIGO 登录只允许由主界面操作"), std::string::npos) << out[2];

  // A record made on another line is expired, the file stays.
  ASSERT_TRUE(logins::save_tiktok(dir_.path() / "tiktok-login.dat",
                                  {1, true, now, logins::proxy_digest("x"), p.cookies}));
  out = run({cmd("main", "tiktok_login_status")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("\"status\":\"expired\""), std::string::npos) << out[0];

  // A record sealed under another key: the damaged-record text.
  os::SealingKey other{};
  other.fill(3);
  std::string json;
  {
    base::json::Writer w(json);
    model::write(w, p);
  }
  // Seals valid JSON under the key passed in, not the one in the folder, so the content is sound
  // and only the key is wrong.
  auto sealed = logins::seal_with(logins::kTikTok, other, json, true);
  ASSERT_TRUE(sealed);
  {
    // The inner block closes the stream, which flushes the bytes before the next harness reads the
    // file.
    std::ofstream f(dir_.path() / "tiktok-login.dat", std::ios::binary | std::ios::trunc);
    f << *sealed;
  }
  out = run({cmd("main", "tiktok_login_status")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("TK 本机登录缓存暂时无法读取"), std::string::npos) << out[0];
  // A record that can't be opened must stay on disk; the status command may report it but not
  // delete it.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "tiktok-login.dat"));
}

}  // namespace
}  // namespace plumacast
