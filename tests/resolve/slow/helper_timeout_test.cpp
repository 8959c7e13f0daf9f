#include <gtest/gtest.h>

#include <chrono>

#include "../standin.hpp"
#include "plumacast/resolve/helper.hpp"

namespace plumacast::resolve {
namespace {

using namespace std::chrono_literals;

TEST(StreamResolverTimeout, AHelperThatNeverEndsIsKilledWithItsGrandchildAfter45Seconds) {
  test_support::LinkscoutStandIn helper;
  helper.sleep_seconds(600);
  helper.grandchild();
  model::Room room;
  room.source = "https://www.douyu.com/1";
  const auto start = std::chrono::steady_clock::now();
  auto r = run_stream_resolver(room, model::Settings{}, "douyu");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "解析器 45 秒内未返回结果（超时），已结束解析进程");
  EXPECT_GE(took, 45s);
  // The two seconds above the limit leave room for ending both processes.
  EXPECT_LE(took, 47s);
  ASSERT_TRUE(helper.grandchild_pid().has_value());
  EXPECT_FALSE(helper.any_running()) << "the helper or its grandchild outlived the call";
}

}  // namespace
}  // namespace plumacast::resolve
