#include <stdio.h>

#include <gtest/gtest.h>

#include "plumacast/sites/wechat/watch_helper.hpp"
#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class HelperTest : public WechatTest {};

// Runs 20 s by design.
TEST_F(HelperTest, HelperThatNeverEndsTimesOutAndLeavesNothingBehind) {
  watch_steps(njson::array({njson{{"sleep_ms", 600000}, {"grandchild", true}}}));
  const auto began = std::chrono::steady_clock::now();
  auto r = sites::wechat::run_helper(sites::wechat::make_request("bind", "a"));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "侧车程序运行超时");
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 40s);
  // Neither the stand-in nor its grandchild is left.
  std::string left;
  for (int i = 0; i < 50; ++i) {
    // The bracket keeps the pattern from matching the shell that runs pgrep.
    left = shell("pgrep -f '" + std::string(PLUMACAST_WECHAT_HELPERS) + "/bin/[w]echat-watch'");
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace plumacast::wechat_test
