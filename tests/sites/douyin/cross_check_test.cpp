// The helper's answer for a Douyin profile room, read a second time by the
// profile rules that the start-up installs.
#include <gtest/gtest.h>

#include <string>

#include "../../resolve/standin.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/sites/site_checks.hpp"

namespace plumacast::sites::douyin {
namespace {

constexpr const char* kProfile = "https://www.douyin.com/user/MS4wLjABAAAAanchor";

model::Room room(std::string source) {
  model::Room r;
  r.source = std::move(source);
  r.name = "房间名";
  return r;
}

TEST(DouyinCrossCheck, ConfirmedOnlyWhenTheProfileRulesAgree) {
  struct Case {
    const char* what;
    const char* source;
    std::string document;
    bool live;
    bool confirmed;
  };
  const std::string stream = R"("flv_url":"https://cdn.example/live/a.flv")";
  const Case cases[] = {
      {"both live", kProfile,
       R"({"sec_uid":"MS4wLjABAAAAanchor","live_status":1,"web_rid":"7",)" + stream + "}", true,
       true},
      {"both offline", kProfile, R"({"sec_uid":"MS4wLjABAAAAanchor","live_status":0})", false,
       true},
      // The helper found a stream, the profile says offline: they disagree.
      {"disagreement", kProfile,
       R"({"sec_uid":"MS4wLjABAAAAanchor","live_status":0,)" + stream + "}", true, false},
      // Another streamer's profile gives no clear state: the rules fail.
      {"rules fail", kProfile,
       R"({"sec_uid":"other","live_status":1,"web_rid":"1",)" + stream + "}", true, false},
      // A live-room link is no profile: nothing is asked.
      {"live room", "https://live.douyin.com/123",
       R"({"sec_uid":"MS4wLjABAAAAanchor","live_status":1,"web_rid":"7",)" + stream + "}", true,
       false},
  };
  test_support::LinkscoutStandIn helper;
  sites::install_site_checks();
  for (const auto& c : cases) {
    helper.out(c.document + "\n");
    auto r = resolve::run_stream_resolver(room(c.source), model::Settings{}, "douyin");
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->live, c.live) << c.what;
    EXPECT_EQ(r->profile_state_confirmed, c.confirmed) << c.what;
  }
  // Other platforms' answers are never confirmed this way.
  helper.out(cases[0].document + "\n");
  auto other = resolve::run_stream_resolver(room(kProfile), model::Settings{}, "huya");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(other->profile_state_confirmed);
  resolve::install_douyin_cross_check({});
  auto without = resolve::run_stream_resolver(room(kProfile), model::Settings{}, "douyin");
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_FALSE(without->profile_state_confirmed);
}

}  // namespace
}  // namespace plumacast::sites::douyin
