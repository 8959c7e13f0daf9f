// A platform that accepts the connection and never answers: the request
// time-out ends the run well inside the budget.

#include <gtest/gtest.h>

#include <future>

#include "../program.hpp"

namespace linkscout {
namespace {

// The handler sleeps 15 s, so the request time-out has to be shorter for the run to fail with the
// time-out message; a later one would let the {} body through. The failure goes to standard output
// as one JSON line with exit status 1, and standard error stays empty.
TEST(NoAnswer, HuyaRequestTimesOut) {
  plumacast::test_support::TlsPlatforms p({"www.huya.com"});
  ASSERT_TRUE(p.ok());
  p.route("www.huya.com/5783", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    res.set_content("{}", "application/json");
  });
  const auto r = testing::run_program(p, {"huya", "https://www.huya.com/5783", "OD", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"网络请求超时\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.seconds, 40.0);
}

// Every module's first request hangs; the runs go side by side. Kuaishou
// tries three times (12 s, 2 s, 12 s, 4 s): its third attempt only gets
// what the 40 s budget leaves.
TEST(NoAnswer, EveryModulesFirstRequestTimesOutInsideTheBudget) {
  // Platform word, address given to the program, and the host and path of the first request it
  // makes. For rednote and bigo that is an API call and not the page of the address.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"douyin", "https://live.douyin.com/80017709309", "live.douyin.com/80017709309"},
      {"kuaishou", "https://live.kuaishou.com/u/3xdeer", "live.kuaishou.com/u/3xdeer"},
      {"rednote", "https://www.xiaohongshu.com/livestream/5698",
       "www.xiaohongshu.com/api/sns/red/live/app/v1/ecology/outside/share_info"},
      {"bigo", "https://www.bigo.tv/52000001",
       "ta.bigo.tv/official_website/studio/getInternalStudioInfo"},
      {"tiktok", "https://www.tiktok.com/@moon.cat/live", "www.tiktok.com/@moon.cat/live"},
      {"acfun", "https://live.acfun.cn/live/23682490",
       "live.acfun.cn/rest/pc-direct/user/userInfo"},
      {"youtube", "https://www.youtube.com/watch?v=Live1234567", "www.youtube.com/watch"}};
  std::vector<std::string> hosts;
  for (const auto& [word, address, route] : cases)
    hosts.push_back(route.substr(0, route.find('/')));
  plumacast::test_support::TlsPlatforms p(hosts);
  ASSERT_TRUE(p.ok());
  std::vector<std::future<testing::ProgramRun>> runs;
  for (const auto& [word, address, route] : cases) {
    p.route(route, [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 12 s an attempt may take, so no attempt sees the body.
      std::this_thread::sleep_for(std::chrono::seconds(14));
      res.set_content("{}", "application/json");
    });
    // The word and address are copied because the run outlives this loop pass. The server is taken
    // by reference: runs is declared after p, so its futures are destroyed, and waited for, first.
    runs.push_back(std::async(std::launch::async, [&p, word, address] {
      return testing::run_program(p, {word, address, "OD", "1"});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Results are read in the order of cases; waiting on a slow run does not hold up the others,
    // which have their own threads.
    const auto r = runs[i].get();
    EXPECT_EQ(r.status, 1) << std::get<0>(cases[i]);
    EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"网络请求超时\"}\n")
        << std::get<0>(cases[i]);
    EXPECT_EQ(r.err, "");
    // Five seconds over the 40 s budget, for starting and ending the program while the other runs
    // load the machine.
    EXPECT_LT(r.seconds, 45.0) << std::get<0>(cases[i]);
  }
  std::size_t kuaishou = 0;
  // Adds one per logged request to the host. 12 + 2 + 12 + 4 makes 30 s, so the third attempt
  // still has 10 s and must be in the log.
  for (const auto& req : p.log()) kuaishou += req.host == "live.kuaishou.com";
  EXPECT_EQ(kuaishou, 3u);
}

}  // namespace
}  // namespace linkscout
