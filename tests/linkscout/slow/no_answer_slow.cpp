// A platform that accepts the connection and never answers: the request
// time-out ends the run well inside the budget.

#include <gtest/gtest.h>

#include "../program.hpp"

namespace plumacast::linkscout {
namespace {

TEST(NoAnswer, HuyaRequestTimesOut) {
  test_support::TlsPlatforms p({"mp.huya.com"});
  ASSERT_TRUE(p.ok());
  p.route("mp.huya.com/cache.php", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    res.set_content("{}", "application/json");
  });
  const auto r = testing::run_program(p, {"huya", "https://www.huya.com/5783", "OD", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"网络请求超时\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.seconds, 40.0);
}

}  // namespace
}  // namespace plumacast::linkscout
