/*
 * Covers what happens after a failed or interrupted recording: sorting error texts into
 * categories, and choosing a fresh Douyin address to resume with. check_douyin_resume_result drops
 * unusable, expired and repeated addresses, then orders the rest by what a StreamUrlMemory already
 * holds. remember_stream_urls fills that memory, so a test of the ordering has to call it first.
 * Time is passed in as a number, which keeps the expiry limits exact.
 */
#include "plumacast/resolve/failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumacast::resolve {
namespace {

// The first matching table wins, so texts with two keywords fix the order: "timeout while reading,
// HTTP 403" is network rather than forbidden, and a text with both 验证 and cookie is verification
// rather than session_token.
TEST(FailureCategories, KeywordTablesInOrder) {
  struct Case {
    std::string text;
    FailureCategory category;
  };
  const std::vector<Case> cases = {
      {"", FailureCategory::unknown},
      {"something odd", FailureCategory::unknown},
      {"Server said HTTP 403 Forbidden", FailureCategory::forbidden},
      {"Connection timed out after 8000 ms", FailureCategory::network},
      {"the cookie has expired", FailureCategory::session_token},
      {"<!DOCTYPE html><html><body>", FailureCategory::parse},
      {"请完成验证；cookie 无效", FailureCategory::verification},
      {"timeout while reading, HTTP 403", FailureCategory::network},
      {"FAIL_SYS_USER_VALIDATE::哎哟喂,被挤爆啦", FailureCategory::verification},
      {"FAIL_SYS_SESSION_EXPIRED::Session过期", FailureCategory::login},
      {"FAIL_SYS_TRAFFIC_LIMIT", FailureCategory::rate_limited},
      {"缺少侧车程序：linkscout", FailureCategory::component_missing},
      {"无法启动解析器 linkscout：Permission denied", FailureCategory::component_missing},
      {"解析器 45 秒内未返回结果（超时），已结束解析进程", FailureCategory::network},
      {"已识别主播开播，但没有获取到可录制的直播源，请重新检测", FailureCategory::no_stream},
      {"解析器未返回有效结果：42", FailureCategory::parse},
      {"FAIL_SYS_TOKEN_EXOIRED::令牌过期", FailureCategory::session_token},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure_text(c.text), c.category) << c.text;
}

// The current time in whole seconds since 1970, so one second either side of a limit can be
// tested.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds an answer that passes the platform and live conditions, so a refusal comes from the
// addresses or from the field a test changes afterwards.
model::ResolveResult douyin_live(std::string stream, std::vector<std::string> backups = {}) {
  model::ResolveResult r;
  r.live = true;
  r.platform = "douyin";
  r.stream_url = std::move(stream);
  r.backup_urls = std::move(backups);
  r.room_name = "主播";
  return r;
}

std::string with_query(std::string_view query) {
  return "https://pull-flv.douyincdn.com/stage/x.flv?" + std::string(query);
}

// An address needs more than five seconds left: kNow + 5 is refused and kNow + 6 survives. Each
// row offers a single address, so losing it fails the whole answer.
TEST(DouyinResume, ExpiryRules) {
  const std::string refused =
      "抖音本轮未返回有效的新直播地址，继续重新获取；不把过期地址当作恢复成功";
  struct Case {
    std::string address;
    bool survives;
  };
  // wsTime and txTime carry seconds in hexadecimal, in either letter case: 1800000005 becomes
  // 6b49d205 and 1800000006 becomes 6B49D206.
  char hex_soon[32], hex_later[32];
  std::snprintf(hex_soon, sizeof hex_soon, "%llx", static_cast<unsigned long long>(kNow + 5));
  std::snprintf(hex_later, sizeof hex_later, "%llX", static_cast<unsigned long long>(kNow + 6));
  // Parameter names match in any case, and values a thousand times larger are read as
  // milliseconds. For expire, 999999999 and "soon" are not taken as times, so the address
  // survives. One expired parameter is enough to refuse: wstime=1 outweighs an expire 100 seconds
  // ahead. User info, control characters, rtsp and overlong addresses are refused whatever their
  // expiry.
  const std::vector<Case> cases = {
      {with_query("expire=" + std::to_string(kNow + 3)), false},
      {with_query("expire=" + std::to_string(kNow + 5)), false},
      {with_query("expire=" + std::to_string(kNow + 6)), true},
      {with_query("Expires=" + std::to_string((kNow + 3) * 1000)), false},
      {with_query("EXPIRE_TIME=" + std::to_string((kNow + 60) * 1000 + 999)), true},
      {with_query("expire=999999999"), true},
      {with_query("expire=soon"), true},
      {with_query("wsTime=" + std::string(hex_soon)), false},
      {with_query("txtime=" + std::string(hex_later)), true},
      {with_query("a=1&expire=" + std::to_string(kNow + 100) + "&wstime=1"), false},
      {"http://h/x.flv", true},
      {"rtmp://h/live/x", true},
      {"rtsp://h/live/x", false},
      {"https://user@h/x.flv", false},
      {"https://:pw@h/x.flv", false},
      {"https://h/x\x01.flv", false},
      {"https://h/x\u0085.flv", false},
      {"not a url", false},
      {"https://h/" + std::string(16384, 'a'), false},
  };
  for (const auto& c : cases) {
    auto r = check_douyin_resume_result(douyin_live(c.address), {}, kNow);
    if (c.survives) {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(r->stream_url, c.address);
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message, refused);
    }
  }
}

TEST(DouyinResume, OrderAndLimits) {
  // Only the first 16 are examined; repeats survive once.
  std::vector<std::string> backups;
  for (int i = 1; i < 20; ++i) backups.push_back("https://h" + std::to_string(i) + "/x.flv");
  // Puts a repeat inside the examined range. The first 16 are h0, h1 to h3, h0 again and h5 to
  // h15; without the repeat 15 remain, one as the main address and 14 as backups ending at h15.
  backups[3] = "https://h0/x.flv";
  auto r = check_douyin_resume_result(douyin_live("https://h0/x.flv", backups), {}, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stream_url, "https://h0/x.flv");
  EXPECT_EQ(r->backup_urls.size(), 14u);
  EXPECT_EQ(r->backup_urls.back(), "https://h15/x.flv");

  // Hosts used before go last, then addresses used before.
  StreamUrlMemory memory;
  remember_stream_urls(memory, false, false, "https://used.cdn/a.flv");
  remember_stream_urls(memory, false, false, "https://other.cdn/seen.flv");
  auto ordered = check_douyin_resume_result(
      douyin_live("https://used.cdn/b.flv", {"https://other.cdn/seen.flv", "https://used.cdn/a.flv",
                                             "https://new.cdn/c.flv"}),
      memory, kNow);
  ASSERT_TRUE(ordered);
  // other.cdn's host is remembered as well: both hosts are used.
  EXPECT_EQ(ordered->stream_url, "https://new.cdn/c.flv");
  // All three hosts here are used, so the address not seen before leads, and the two seen ones
  // keep the order in which they arrived.
  EXPECT_EQ(ordered->backup_urls,
            (std::vector<std::string>{"https://used.cdn/b.flv", "https://other.cdn/seen.flv",
                                      "https://used.cdn/a.flv"}));
  EXPECT_EQ(ordered->room_name, "主播");
}

// Answers that are not live or need verification come back untouched, even with an ftp or expired
// address or another platform. Only a live answer ready to record must be from douyin, and the
// last address would otherwise be acceptable, so its refusal is due to the platform.
TEST(DouyinResume, PassesAnswersThatAreNotLiveAndRefusesOtherPlatforms) {
  model::ResolveResult offline;
  offline.platform = "kuaishou";
  offline.stream_url = "ftp://x";
  EXPECT_EQ(check_douyin_resume_result(offline, {}, kNow).value(), offline);
  auto verify = douyin_live("https://h/x.flv?expire=1");
  verify.platform = "tiktok";
  verify.needs_verification = true;
  EXPECT_EQ(check_douyin_resume_result(verify, {}, kNow).value(), verify);
  auto other = douyin_live("https://h/x.flv");
  other.platform = "kuaishou";
  EXPECT_EQ(check_douyin_resume_result(other, {}, kNow).error().message,
            "抖音续录返回的平台不一致，已阻止替换录像源");
}

TEST(StreamUrlMemory, RememberingAndLimits) {
  StreamUrlMemory m;
  // The first flag clears the memory and the second counts a repeat. Hosts are stored in lower
  // case, so later comparisons ignore case.
  remember_stream_urls(m, false, true, "https://A.Example/x.flv");
  EXPECT_EQ(m.repeat_count, 1u);
  EXPECT_TRUE(m.hosts.contains("a.example"));
  remember_stream_urls(m, false, false, "no url at all");
  EXPECT_TRUE(m.urls.contains("no url at all")) << "unparsed addresses are still remembered";
  EXPECT_EQ(m.hosts.size(), 1u);
  // One character over the 16384 limit, so the address is not remembered and the set stays at two.
  remember_stream_urls(m, false, false, std::string(16385, 'x'));
  EXPECT_EQ(m.urls.size(), 2u);

  StreamUrlMemory full;
  for (int i = 0; i < 128; ++i) {
    remember_stream_urls(full, false, true, "https://h/" + std::to_string(i));
  }
  EXPECT_EQ(full.urls.size(), 128u);
  // The 129th address does not push out the oldest: both sets are emptied and only the new one is
  // kept.
  remember_stream_urls(full, false, true, "https://h/next");
  EXPECT_EQ(full.urls, (std::set<std::string>{"https://h/next"}));
  EXPECT_EQ(full.repeat_count, 129u) << "emptying the sets leaves the counter alone";
  // With both flags set, clearing wins: the counter ends at 0, not 1, and only the new host
  // remains.
  remember_stream_urls(full, true, true, "rtmp://R.Host/live");
  EXPECT_EQ(full.repeat_count, 0u);
  EXPECT_EQ(full.hosts, (std::set<std::string>{"r.host"}));

  StreamUrlMemory top;
  // At the 32-bit maximum the counter stays where it is; a plain increment would wrap it to 0.
  top.repeat_count = 0xFFFFFFFFu;
  remember_stream_urls(top, false, true, "");
  EXPECT_EQ(top.repeat_count, 0xFFFFFFFFu);
}

TEST(StreamUrlMemory, HostsAndMediaLine) {
  // The port is dropped and the host lower-cased; an address without a scheme or without a host
  // gives no value.
  EXPECT_EQ(url_host("HTTPS://CDN.Example:8443/a"), "cdn.example");
  EXPECT_EQ(url_host("cdn.example/a"), std::nullopt) << "no normalisation";
  EXPECT_EQ(url_host("file:///x.mp4"), std::nullopt);
  // The backups are only counted, so they need not be real addresses; the host shown comes from
  // the main address, and 未确认 stands in when there is none.
  auto r = douyin_live("https://Pull.CDN/x.flv", {"a", "b"});
  EXPECT_EQ(media_line_text(r), "当前媒体线路：pull.cdn；本轮其余候选 2 个");
  EXPECT_EQ(media_line_text(model::ResolveResult{}), "当前媒体线路：未确认；本轮其余候选 0 个");
}

}  // namespace
}  // namespace plumacast::resolve
