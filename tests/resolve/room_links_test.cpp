#include "plumacast/resolve/room_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumacast::resolve {
namespace {

using Links = std::vector<std::string>;

TEST(FindRoomLinks, ExplicitLinksEndWhereShareTextsPutTheirPunctuationAndSpaces) {
  struct Case {
    std::string text;
    Links links;
  };
  const std::vector<Case> cases = {
      // The blanks of Chinese share texts end a link: ideographic space,
      // no-break space, em space.
      {"看直播\u3000https://v.douyin.com/AbC1/\u3000复制此链接", {"https://v.douyin.com/AbC1/"}},
      {"https://live.douyin.com/1\u00a0https://live.douyin.com/2\u2003x",
       {"https://live.douyin.com/1", "https://live.douyin.com/2"}},
      // Full-width punctuation inside the character class ends the match; the
      // trailing kinds that may be part of it are trimmed.
      {"链接：https://live.bilibili.com/42，快来", {"https://live.bilibili.com/42"}},
      {"【https://live.bilibili.com/42】", {"https://live.bilibili.com/42"}},
      {"(https://live.bilibili.com/7)。", {"https://live.bilibili.com/7"}},
      {"https://live.bilibili.com/8!!,.;:！）：；", {"https://live.bilibili.com/8"}},
      {"\"https://a.example.com/x\" <https://b.example.com/y>",
       {"https://a.example.com/x", "https://b.example.com/y"}},
      // Stream schemes and case.
      {"RTMP://Example.com/live/a、rtsps://x rtsp://cam.local/s HTTP://LIVE.EXAMPLE.COM/P",
       {"RTMP://Example.com/live/a", "rtsp://cam.local/s", "HTTP://LIVE.EXAMPLE.COM/P"}},
      // Repeats keep the first place.
      {"https://a.example.com/1 https://b.example.com/2 https://a.example.com/1.",
       {"https://a.example.com/1", "https://b.example.com/2"}},
      {"https://a.example.com/x！！", {"https://a.example.com/x"}},
      // Bare links only when the text has no link with a scheme.
      {"live.douyin.com/123456，www.huya.com/abc", {"live.douyin.com/123456", "www.huya.com/abc"}},
      {"https://live.bilibili.com/1 live.douyin.com/2", {"https://live.bilibili.com/1"}},
      // An e-mail domain is not a link; a repeated bare link appears once.
      {"联系 user@example.com 或 live.douyin.com/9 live.douyin.com/9.", {"live.douyin.com/9"}},
      // A link ends before Chinese text, curly and full-width marks and
      // zero-width characters glued to it.
      {"看直播https://live.douyin.com/55哈哈", {"https://live.douyin.com/55"}},
      {"主播丁“https://live.douyin.com/3”", {"https://live.douyin.com/3"}},
      {"‘https://a.example.com/1’「https://a.example.com/2」『https://a.example.com/3』",
       {"https://a.example.com/1", "https://a.example.com/2", "https://a.example.com/3"}},
      {"《https://a.example.com/4》（https://a.example.com/5）？https://a.example.com/6！",
       {"https://a.example.com/4", "https://a.example.com/5", "https://a.example.com/6"}},
      {"https://a.example.com/7\u200bhttps://a.example.com/8\ufeff\u2060x",
       {"https://a.example.com/7", "https://a.example.com/8"}},
      {"快来live.douyin.com/12看", {"live.douyin.com/12"}},
      // Host characters without a usable dot hold no bare link.
      {"a-1.2 .com x.y", {}},
      {"no link here 1.5 倍", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_room_links(c.text), c.links) << c.text;
  }
}

// No bare host is read from inside a file address or a local path; each is
// refused by its kind instead.
TEST(FindRoomLinks, FileAddressesAndLocalPathsHoldNoLinkAndAreRefused) {
  struct Case {
    std::string text;
    Links links;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"file:///tmp/src420.flv", {}, {"不支持 file:// 地址"}},
      {"ftp://127.0.0.1/live.flv ftp://cdn.example.com/a.flv",
       {},
       {"不支持 ftp:// 地址", "不支持 ftp:// 地址"}},
      {"sftp://x/y.flv", {}, {"不支持 sftp:// 地址"}},
      {"/tmp/live.flv", {}, {"不支持本地文件路径"}},
      {"~/a.flv ../b.flv", {}, {"不支持本地文件路径", "不支持本地文件路径"}},
      {"~/视频/主播/a.flv", {}, {"不支持本地文件路径"}},
      {"D:/rec/live.flv", {}, {"不支持本地文件路径"}},
      {"file:///x/a.flv live.douyin.com/1", {"live.douyin.com/1"}, {"不支持 file:// 地址"}},
      {"https://a.example.com/p?next=ftp://b.example.com/x",
       {"https://a.example.com/p?next=ftp://b.example.com/x"},
       {}},
      {"rtmp://127.0.0.1/live/a live.douyin.com/2", {"rtmp://127.0.0.1/live/a"}, {}},
      {"live.douyin.com/3 //cdn.example.com/x", {"live.douyin.com/3", "cdn.example.com/x"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_room_links(c.text), c.links) << c.text;
    EXPECT_EQ(refused_addresses(c.text), c.refused) << c.text;
  }
}

TEST(FindRoomLinks, PunctuationTrimAndBareCandidate) {
  EXPECT_EQ(trim_link_punctuation("  https://x.example.com/a;；】  "), "https://x.example.com/a");
  EXPECT_EQ(trim_link_punctuation("\u3000.。"), ".。");  // only the listed marks go
  EXPECT_EQ(trim_link_punctuation("!!!"), "");

  const auto re = regex::Regex::must("[a-z]+\\.com", {.caseless = true});
  const std::string text = "a@mail.com mail.com.";
  auto first = re.find(text);
  ASSERT_TRUE(first);
  EXPECT_FALSE(bare_link_candidate(text, *first));
  auto second = re.find(text, first->groups[0].end);
  ASSERT_TRUE(second);
  EXPECT_EQ(bare_link_candidate(text, *second), "mail.com");
}

}  // namespace
}  // namespace plumacast::resolve
