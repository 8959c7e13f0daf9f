// A bot that never answers: the send gives up after its 12-second total
// time-out with the connection sentence.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "notify_fixture.hpp"
#include "plumacast/notify/notifications.hpp"

namespace plumacast::notify_test {
namespace {

using SilenceTest = NotifyTest;

TEST_F(SilenceTest, NoAnswerWithinTwelveSeconds) {
  server_.route("oapi.dingtalk.com/hook", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    res.set_content(R"({"errcode":0})", "application/json");
  });
  webhook("dingtalk", "https://oapi.dingtalk.com/hook");
  const auto started = std::chrono::steady_clock::now();
  auto r = notify::test_notification(*core_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 连接失败，请检查地址和网络");
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace plumacast::notify_test
