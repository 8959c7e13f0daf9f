// The sealing key when no keyring gives it: no session bus at all, a
// Secret Service that never answers, and one whose prompt never completes
// (the user never sees it, and dismissing it does not end it either). Each
// asks in a process of its own on a private bus of its own; the answer
// comes within a few seconds, and the key file stands in only where no
// service is there to hold the key.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/sealing_key.hpp"

namespace plumacast::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first line a child writes, read within `limit`; "" when none came.
std::string first_output_line(Child& child, std::chrono::seconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  char c = 0;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(child.stdout_pipe().get(), &c, 1);
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// A session bus of the test's own, ended with it.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    Command cmd("dbus-daemon");
    cmd.args({"--session", "--nofork", "--print-address=1"})
        .stdout_mode(Stdio::pipe)
        .stderr_mode(Stdio::null);
    auto child = cmd.spawn();
    if (!child) return;
    daemon_ = std::move(*child);
    address_ = first_output_line(daemon_, 10s);
  }
  ~PrivateSessionBus() {
    if (daemon_.pid() > 0) daemon_.kill_and_wait();
  }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

struct KeyringCase {
  const char* name;
  const char* service;  // mode of the stand-in service; nullptr: no bus at all
  const char* answer;   // how the probe's line starts
  bool key_file;        // whether a key file holds the key afterwards
};

TEST(SealingKeyWithoutKeyring, AnswersWithinSecondsAndKeepsTheServicesKey) {
  const KeyringCase cases[] = {
      {"no session bus", nullptr, "key", true},
      // A service is there: a second key must not be made beside it.
      {"service never answers", "silent", "error: 密钥服务未给出加密密钥", false},
      // It answered that it holds no key but never took the new one.
      {"prompt never completes", "prompt", "key", true},
  };
  for (const KeyringCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir app_data("plumacast-no-keyring");
    std::optional<PrivateSessionBus> bus;
    Child service;
    std::string address = "unix:path=/nonexistent/plumacast-no-bus";
    if (c.service) {
      bus.emplace();
      ASSERT_FALSE(bus->address().empty());
      address = bus->address();
      Command cmd(SILENT_SECRET_SERVICE);
      cmd.arg(c.service)
          .env("DBUS_SESSION_BUS_ADDRESS", address)
          .stdout_mode(Stdio::pipe)
          .stderr_mode(Stdio::null);
      auto spawned = cmd.spawn();
      ASSERT_TRUE(spawned) << spawned.error().message;
      service = std::move(*spawned);
      ASSERT_EQ(first_output_line(service, 10s), "ready");
    }
    Command probe(SEALING_KEY_PROBE);
    probe.arg(app_data.path().string())
        .env("DBUS_SESSION_BUS_ADDRESS", address)
        .env("HOME", app_data.path().string())
        .env_remove("DISPLAY");
    CaptureOptions options;
    // Far past the calls' own bounds: a hung call is ended here.
    options.timeout = 60s;
    const auto asked = std::chrono::steady_clock::now();
    auto ran = run_capture(std::move(probe), options);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->out.substr(0, std::string(c.answer).size()), c.answer) << ran->out;
    // A lookup and a store, each given a few seconds and a second more.
    EXPECT_LT(took, 20s);
    EXPECT_EQ(fs::exists(sealing_key_file(app_data.path())), c.key_file);
    if (service.pid() > 0) service.kill_and_wait();
  }
}

}  // namespace
}  // namespace plumacast::os
