/*
 * Checks how failure text is sorted into kinds of evidence, and which short status word a platform
 * shows for a message. The same message can give different words on different platforms, so the
 * second table pairs the two.
 */
#include "plumacast/resolve/phrases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plumacast::resolve {
namespace {

// The three tests are independent: "CAPTCHA" counts as both manual verification and restriction,
// "IP Banned" as restriction only, and a 429 text as neither.
TEST(EvidencePhrases, AsciiFoldedTests) {
  struct Case {
    std::string text;
    bool http429, manual, restricted;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"HTTP 429", true, false, false},
      {"Status Code: 429", true, false, false},
      {"请求过于频繁", true, false, false},
      {"CAPTCHA", false, true, true},
      {"请拖动滑块", false, true, true},
      {"Verification Required", false, true, true},
      {"IP Banned", false, false, true},
      {"please Change Device Or Network", false, false, true},
      {"网络限制，稍后再试", false, false, true},
      // Only ASCII letters fold: a full-width capital stays as it is.
      {"ＣＡＰＴＣＨＡ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_http_429_text(c.text), c.http429) << c.text;
    EXPECT_EQ(mentions_manual_verification(c.text), c.manual) << c.text;
    EXPECT_EQ(mentions_access_restriction(c.text), c.restricted) << c.text;
  }
  EXPECT_TRUE(mentions_login_or_verification("CAPTCHA"));
}

// The platform can outweigh the wording: the "too frequent" text means automatic retry on kuaishou
// but "cannot confirm for now" on douyin and rednote. Prefixes are matched with their letter case,
// so "TK" gives the unconfirmed word, while "tk" falls through to the rest of the text. A bare
// "HTTP 429" is not enough for the retry word; "Too Many Requests" after it is.
TEST(FailureStatusWords, ByPlatformAndMessage) {
  struct Case {
    std::string message, platform, word;
  };
  const Case cases[] = {
      {"", "douyin", "检测失败"},
      {"", "kuaishou", "检测失败"},
      {"", "bigo", "暂时无法确认"},
      {"HTTP 429", "kuaishou", "检测失败"},
      {"HTTP 429 Too Many Requests", "kuaishou", "自动重试"},
      {"访问过于频繁", "douyin", "暂时无法确认"},
      {"访问过于频繁", "rednote", "暂时无法确认"},
      {"访问过于频繁", "kuaishou", "自动重试"},
      {"抖音主页检测暂未确认：请扫码登录", "douyin", "暂时无法确认"},
      {"抖音主页检测暂未确认：请扫码登录", "kuaishou", "需要验证"},
      {"TK检测暂未确认：稍后", "tiktok", "暂时无法确认"},
      {"tk检测暂未确认：稍后", "tiktok", "检测失败"},
      {"tk检测暂未确认：验证码", "tiktok", "需要验证"},
      {"tk检测暂未确认：too many requests", "tiktok", "自动重试"},
      {"主页辅助检测冷却中，稍后再试", "douyin", "暂时无法确认"},
      {"抖音 WebView2 页面响应超时", "douyin", "暂时无法确认"},
      {"抖音 webview2 页面响应超时", "douyin", "检测失败"},
      {"已识别主播开播，但没有获取到可录制的直播源", "rednote", "暂时无法确认"},
      {"主页仍在加载", "kuaishou", "检测失败"},
      {"私密直播", "douyin", "需要验证"},
      {"BIGO需要登录：请登录", "bigo", "需要登录"},
      {"BIGO需要验证", "bigo", "需要验证"},
      {"BIGO观看受限", "bigo", "观看受限"},
      {"BIGO链接无效", "bigo", "请更换直播间链接"},
      {"BIGO状态暂未确认：验证码", "bigo", "暂时无法确认"},
      {"请登录", "taobao", "需要验证"},
  };
  for (const auto& c : cases) {
    // An empty message still yields a word: bigo gets "cannot confirm for now", douyin and
    // kuaishou get "check failed".
    EXPECT_EQ(failure_status_word(c.message, c.platform), c.word)
        << c.platform << ": " << c.message;
  }
}

}  // namespace
}  // namespace plumacast::resolve
