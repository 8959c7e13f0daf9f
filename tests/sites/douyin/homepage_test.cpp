#include <gtest/gtest.h>

#include <string>

#include "plumacast/resolve/platform.hpp"
#include "plumacast/sites/douyin/profile.hpp"

namespace plumacast::sites::douyin {
namespace {

constexpr std::string_view kAnchor = "sec123";
const std::string kUser = R"({"sec_uid":"sec123","live_status":0,"nickname":"主播"})";

std::string script(const std::string& body) {
  return "<script type=\"text/javascript\">" + body + "</script>";
}

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "0:1\n";
  return s;
}

// A JSON string literal of `text`.
std::string quoted(const std::string& text) {
  return Json(text).dump();
}

TEST(DouyinHomepagePage, FindsTheStateWhereThePageKeepsIt) {
  const std::string half1 = kUser.substr(0, 20), half2 = kUser.substr(20);
  struct Case {
    std::string page;
    bool found;
  };
  const Case cases[] = {
      {script("window.__INITIAL_STATE__ = " + kUser + ";"), true},
      {script("globalThis._ROUTER_DATA=" + kUser), true},
      {script("__INITIAL_STATE__ = " + kUser + ";"), false},
      {"window.__INITIAL_STATE__ = " + kUser, false},
      // A user object split over two pushes is found once they are joined.
      {script("self.__rsc_f.push([1," + quoted(half1) + "])") +
           script("self.__rsc_f.push([1," + quoted(half2) + "])"),
       true},
      // Server-component records, line by line.
      {script("0:[\"x\"]\r\n1a:" + kUser), true},
      {script("0:[\"x\"]\nab-c:" + kUser), false},
      // Only the first 200 lines are records.
      {script(lines(199) + "9:" + kUser), true},
      {script(lines(200) + "9:" + kUser), false},
      // The whole script text as JSON.
      {script(kUser), true},
  };
  for (const auto& c : cases) {
    auto r = fetch_profile_page(c.page, kAnchor, "备用");
    EXPECT_EQ(r.has_value(), c.found) << c.page.substr(0, 200);
    if (r) {
      EXPECT_FALSE(r->live);
      EXPECT_EQ(r->room_name, "主播");
    }
  }
}

TEST(DouyinHomepagePage, LimitsAndTheLoadingPage) {
  const std::string state = script("window.__INITIAL_STATE__ = " + kUser);
  std::string exact = state + std::string(kMaxPageBytes - state.size(), ' ');
  EXPECT_TRUE(fetch_profile_page(exact, kAnchor, "x"));
  exact += ' ';
  auto over = fetch_profile_page(exact, kAnchor, "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kPageSizeOrAnchorText);
  auto no_anchor = fetch_profile_page(state, "", "x");
  ASSERT_FALSE(no_anchor);
  EXPECT_EQ(no_anchor.error().message, kPageSizeOrAnchorText);

  auto loading = fetch_profile_page("<html><script>var _$jsvmprt=1;</script></html>", kAnchor, "x");
  ASSERT_FALSE(loading);
  EXPECT_EQ(loading.error().message, kLoadingPageText);
  EXPECT_TRUE(fetch_profile_page("<!-- __ac_nonce -->" + state, kAnchor, "x"));
  auto plain = fetch_profile_page("<html></html>", kAnchor, "x");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, kNoClearStateText);
}

TEST(DouyinHttpsUrl, HostRule) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"https://live.douyin.com/1", true}, {"http://live.douyin.com/1", false},
      {"https://notdouyin.com/", false},   {"https://www.iesdouyin.com/share/user/x", true},
      {"https://DOUYIN.com/", true},
  };
  for (const auto& c : cases) {
    auto u = resolve::url::Url::parse(c.address);
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(resolve::is_douyin_https_url(*u), c.ok) << c.address;
  }
}

}  // namespace
}  // namespace plumacast::sites::douyin
