#pragma once
// A real core over a database file, the helper lookup aimed at the built
// stand-ins of wechat-watch and wechat-capture, scenario files for them and
// their call log, and a fake clock for the core's waits.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/command_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/sites/wechat/watch_runtime.hpp"

namespace plumacast::wechat_test {

using njson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class WechatTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      unsetenv(name);
    }
    watch_scenario_ = dir_.path() / "watch.json";
    capture_scenario_ = dir_.path() / "capture.json";
    log_ = dir_.path() / "standin.log";
    setenv("WECHAT_WATCH_SCENARIO", watch_scenario_.c_str(), 1);
    setenv("WECHAT_CAPTURE_SCENARIO", capture_scenario_.c_str(), 1);
    setenv("WECHAT_STANDIN_LOG", log_.c_str(), 1);
    os::set_lookup_base(std::filesystem::path(PLUMACAST_WECHAT_HELPERS));
    core().use_clock(clock_);
  }

  static void write_steps(const std::filesystem::path& file, const njson& steps) {
    std::filesystem::remove(file.string() + ".calls");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << steps.dump();
  }
  void watch_steps(const njson& steps) { write_steps(watch_scenario_, steps); }
  void capture_steps(const njson& steps) { write_steps(capture_scenario_, steps); }

  // One stand-in step whose standard output is `reply`.
  static njson says(const njson& reply, int exit = 0) {
    return njson{{"stdout", reply.dump()}, {"exit", exit}};
  }

  std::vector<njson> calls() const {
    std::vector<njson> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(njson::parse(line));
    return out;
  }
  void clear_calls() { std::filesystem::remove(log_); }

  base::Result<std::vector<sites::wechat::WatchTarget>> bind(
      const std::string& name, std::optional<std::string> room_id = {},
      std::string window = "main") {
    sites::wechat::BindRequest request{std::move(window), true, name, std::move(room_id), {}};
    return timed([&] { return sites::wechat::bind(core(), request); });
  }
  // A new task bound to window `hwnd`; its room id.
  std::string bind_new(const std::string& name, std::int64_t hwnd) {
    watch_steps(njson::array({bound(name, hwnd)}));
    auto listed = bind(name);
    EXPECT_TRUE(listed) << listed.error().message;
    if (!listed) return {};
    for (const auto& t : *listed) {
      if (t.name == name) return t.room_id;
    }
    return {};
  }

  // Runs `f` on its own thread and moves the fake clock on whenever the
  // work sleeps on it, until it ends (60 s of real time at most).
  template <class F>
  auto timed(F f) -> decltype(f()) {
    auto future = std::async(std::launch::async, std::move(f));
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (future.wait_for(10ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the work did not end";
        break;
      }
      if (clock_.sleepers() > 0) clock_.advance(3s);
    }
    return future.get();
  }

  static njson binding_json(const std::string& name, std::int64_t hwnd) {
    return {{"hwnd", hwnd}, {"pid", 300 + hwnd}, {"started", 5}, {"name", name}};
  }
  // A reply of a successful bind of `name` to the window `hwnd`.
  static njson bound(const std::string& name, std::int64_t hwnd) {
    return says({{"ok", true}, {"binding", binding_json(name, hwnd)}});
  }

  os::FakeClock clock_;
  std::filesystem::path watch_scenario_;
  std::filesystem::path capture_scenario_;
  std::filesystem::path log_;
};

}  // namespace plumacast::wechat_test
