/*
 * Checks how page addresses, page text and probe results are turned into one stable streamer link
 * or stream entry. The two text readers take the final address after redirects together with the
 * page body and give a canonical link or nothing. The share probe reader adds a third outcome, an
 * error with a message for the user, so its checks separate failure from success without a link.
 * The stream entry readers are fed the same JSON side by side because they differ in which
 * bitrates they accept.
 */
#include "plumacast/resolve/links.hpp"

#include <gtest/gtest.h>

namespace plumacast::resolve {
namespace {

// One input pair for the text readers and the link it should give; no expected value means that
// neither the address nor the page yields one.
struct TextCase {
  std::string final_url;
  std::string_view page;
  std::optional<std::string> expected;
};

TEST(Links, DouyinLinksInPageText) {
  // An id of 513 characters is refused, but the search goes on: first to the next id key of the
  // query (Ok2), then to the page text (fromtext). An address that does not parse ends the search
  // even when the page holds a usable id.
  const std::string long_id(513, 'a');
  const TextCase cases[] = {
      {"https://www.iesdouyin.com/x",
       R"({"u":"https:\/\/www.iesdouyin.com\/share\/user\/MS4w_1?a=1&amp;b=2"})",
       "https://www.douyin.com/user/MS4w_1"},
      {"https://x/", R"(<a href="https:\u002F\u002Fwww.douyin.com\u002Fuser\u002FAbC">)",
       "https://www.douyin.com/user/AbC"},
      // The first profile match is no profile (percent byte); the live link wins.
      {"https://x/",
       "https://douyin.com/user/a%2Fb then https://www.douyin.com/user/ok and "
       "https://live.douyin.com/778899",
       "https://live.douyin.com/778899"},
      {"https://www.douyin.com/share?SEC_UID=Zed_1", "", "https://www.douyin.com/user/Zed_1"},
      {"https://www.douyin.com/share?sec_uid=" + long_id + "&secUid=Ok2",
       R"({"sec_uid": "fromtext"})", "https://www.douyin.com/user/Ok2"},
      {"https://www.douyin.com/share?sec_uid=" + long_id, R"({'secUid' : 'fromtext'})",
       "https://www.douyin.com/user/fromtext"},
      {"not a url", R"({"sec_uid":"fromtext"})", std::nullopt},
      {"https://www.douyin.com/", "nothing here", std::nullopt},
      // Blanks of Chinese share texts end the link.
      {"https://x/", "看看 https://www.douyin.com/user/abc\u3000复制",
       "https://www.douyin.com/user/abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(douyin_links_in_text(c.final_url, c.page), c.expected) << c.page;
  }
}

TEST(Links, KuaishouLinksInPageText) {
  // A last path segment of 129 characters is refused, and the shorter segment "ok" before it is
  // not taken in its place. For a photo path the segment counts only when the page text carries a
  // live marker such as isLiving, and userId counts only on a known host.
  const std::string long_seg(129, 'a');
  const TextCase cases[] = {
      {"https://x/", R"({"link":"https:\/\/live.kuaishou.com\/profile\/User_1"})",
       "https://live.kuaishou.com/u/User_1"},
      {"https://m.gifshow.com/fw/LIVE/abc?userId=uid_9", "", "https://live.kuaishou.com/u/uid_9"},
      {"https://example.com/fw/LIVE/abc?userId=uid_9", "", std::nullopt},
      {"https://v.m.chenzhongtech.com/fw/photo/seg_1/", R"({"isLiving":true})",
       "https://live.kuaishou.com/u/seg_1"},
      {"https://www.kuaishou.com/fw/photo/seg_1/", "no marker", std::nullopt},
      {"https://www.kuaishou.com/live/ok/" + long_seg, "", std::nullopt},
      {"::", R"({"liveStream":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuaishou_links_in_text(c.final_url, c.page), c.expected) << c.final_url;
  }
}

TEST(Links, DouyinShareProbeDecisions) {
  struct Case {
    const char* json;
    std::optional<std::string> link;  // when no error
    std::string error;
  };
  // The cases fix the order of the decisions. A foreign host wins over readiness, and loading wins
  // over invalid. A profile link in href wins over a verification page, while a live room link
  // there does not. Among candidates the number is skipped and the profile beats the live link
  // listed before it. Finding nothing is a success with an empty link.
  const Case cases[] = {
      {R"({"host":"evil.com","ready":true})", std::nullopt, "抖音分享链接跳转到了非抖音域名"},
      {R"({"host":"WWW.IESDOUYIN.COM","ready":false,"invalid":true})", std::nullopt,
       "抖音分享页面仍在加载"},
      {R"({"host":"www.douyin.com","ready":true,"invalid":true})", std::nullopt,
       "抖音分享链接已经失效"},
      {R"({"host":"www.douyin.com","ready":true,"verification":true,
           "href":"https://www.douyin.com/user/abc?x=1"})",
       "https://www.douyin.com/user/abc", ""},
      {R"({"host":"www.douyin.com","ready":true,"verification":true,
           "href":"https://live.douyin.com/1"})",
       std::nullopt, "抖音分享网页检测遇到登录或安全验证，暂未取得稳定主播地址"},
      {R"({"host":"www.douyin.com","ready":true,"accessLimited":true})", std::nullopt,
       "抖音分享页面临时受限，软件将自动重试"},
      {R"({"host":"www.douyin.com","ready":true,
           "candidates":[3,"https://live.douyin.com/55","https://www.douyin.com/user/p1"]})",
       "https://www.douyin.com/user/p1", ""},
      {R"({"host":"www.douyin.com","ready":true,"candidates":["https://live.douyin.com/55"]})",
       "https://live.douyin.com/55", ""},
      {R"({"host":"www.douyin.com","ready":true})", std::nullopt, ""},
      {R"([1,2])", std::nullopt, "抖音分享链接跳转到了非抖音域名"},
  };
  for (const auto& c : cases) {
    auto value = base::json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    // The outer result says whether the probe failed and the inner optional whether it found a
    // link, so an empty error text in the table selects the branch that compares links.
    auto got = parse_douyin_share_probe(*value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      // The message after the assertion is evaluated only when it fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(got) << c.json << got.error().message;
      EXPECT_EQ(*got, c.link) << c.json;
    }
  }
}

TEST(Links, KuaishouStreamEntries) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> page;  // nothing: entry skipped
    std::optional<std::uint64_t> probe;
  };
  // The page reader takes digits in a string, with an optional plus sign, while the probe reader
  // gives 0 for the same strings. One above UINT64_MAX gives 0 and does not wrap. An unusable
  // bitrate keeps the entry; a missing or non-HTTP url drops it.
  const Case cases[] = {
      {R"({"url":"ftp://a/b","bitrate":1})", std::nullopt, std::nullopt},
      {R"({"bitrate":1})", std::nullopt, std::nullopt},
      {R"({"url":"https://a/b.flv","bitrate":"1500"})", 1500, 0},
      {R"({"url":"https://a/b.flv","bitrate":"+7"})", 7, 0},
      {R"({"url":"https://a/b.flv","bitrate":"+"})", 0, 0},
      {R"({"url":"https://a/b.flv","bitrate":"18446744073709551616"})", 0, 0},
      {R"({"url":"https://a/b.flv","bitrate":"18446744073709551615"})", UINT64_MAX, 0},
      {R"({"url":"http://a/b.flv","bitrate":-1})", 0, 0},
      {R"({"url":"http://a/b.flv","bitrate":"-1"})", 0, 0},
      {R"({"url":"http://a/b.flv","bitrate":2500})", 2500, 2500},
      {R"({"url":"http://a/b.flv","bitrate":2.5})", 0, 0},
  };
  for (const auto& c : cases) {
    auto value = base::json::parse(c.json);
    ASSERT_TRUE(value);
    auto page = kuaishou_page_stream_entry(*value);
    auto probe = kuaishou_probe_stream_entry(*value);
    // Presence is compared first, so that the dereferences of the expected values below happen
    // only when both sides hold one.
    ASSERT_EQ(page.has_value(), c.page.has_value()) << c.json;
    ASSERT_EQ(probe.has_value(), c.probe.has_value()) << c.json;
    if (page) {
      EXPECT_EQ(page->bitrate, *c.page) << c.json;
    }
    if (probe) {
      EXPECT_EQ(probe->bitrate, *c.probe) << c.json;
    }
  }
}

}  // namespace
}  // namespace plumacast::resolve
