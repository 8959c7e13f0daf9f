#include "plumacast/sites/wechat/watch_loop.hpp"

#include <gtest/gtest.h>

#include "plumacast/control/detection.hpp"
#include "plumacast/core/core_state.hpp"
#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

using namespace sites::wechat;

class LoopTest : public WechatTest {
 protected:
  void SetUp() override {
    WechatTest::SetUp();
    sites::wechat::install_watch_poll(core());
  }
  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  void start_loop() {
    loop_ = std::jthread([this](std::stop_token stop) {
      sites::wechat::watch_loop(core_, stop, [this](const std::string& room_id) {
        return control::auto_record_check(room_id, core_);
      });
    });
  }
  // Waits (real time) until the loop sleeps after a pass, then lets it run
  // the next one.
  void next_pass() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::milliseconds(30000)));
    clock_.advance(1s);
  }
  std::vector<std::string> polled_names() {
    std::vector<std::string> names;
    for (const auto& call : calls()) {
      auto request = njson::parse(call["request"].get<std::string>());
      names.push_back(request["name"]);
    }
    return names;
  }
  bool wait_calls(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (calls().size() < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::jthread loop_;
};

TEST_F(LoopTest, TasksAreCheckedInSuccessivePassesAndARecordingOneIsSkipped) {
  const std::string a = bind_new("甲", 1);
  const std::string b = bind_new("乙", 2);
  const std::string c = bind_new("丙", 3);
  ASSERT_TRUE(sites::wechat::set_enabled(core(), a, true, true));
  ASSERT_TRUE(sites::wechat::set_enabled(core(), b, true, true));
  ASSERT_TRUE(sites::wechat::set_enabled(core(), c, true, true));
  start_active(c);
  watch_steps(njson::array({says({{"ok", true}, {"state", "offline"}})}));
  clear_calls();
  start_loop();
  ASSERT_TRUE(wait_calls(1));
  next_pass();
  ASSERT_TRUE(wait_calls(2));
  next_pass();
  next_pass();
  // Only the two tasks that are not recording were looked at, one per pass.
  auto names = polled_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"甲", "乙"}));

  // Enabling again (a new generation) makes a task due at the next pass,
  // long before its interval.
  clear_calls();
  ASSERT_TRUE(sites::wechat::set_enabled(core(), a, true, true));
  next_pass();
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(polled_names(), std::vector<std::string>{"甲"});
}

}  // namespace
}  // namespace plumacast::wechat_test
