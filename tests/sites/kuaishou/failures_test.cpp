#include "plumacast/sites/kuaishou/failures.hpp"

#include <gtest/gtest.h>

#include "plumacast/resolve/net.hpp"

namespace plumacast::sites::kuaishou {
namespace {

using C = KuaishouChannel;

TEST(KuaishouFailures, ThreeChannelsGiveTheFinalMessage) {
  auto failures = new_channel_failures();
  EXPECT_TRUE(failures.empty());
  EXPECT_GE(failures.capacity(), 3u);
  failures.push_back({C::helper, "解析器返回未开播，但缺少明确下播证据"});
  failures.push_back(
      {C::page, "快手网页读取失败: 网络请求失败：" + resolve::net::status_text(429)});
  failures.push_back({C::probe, "WebView2 页面响应超时"});
  EXPECT_EQ(summarize_channel_failures(failures),
            (std::vector<std::string>{"解析器：直播数据不完整或结构变化",
                                      "网页：直播数据不完整或结构变化", "浏览器：连接失败或超时"}));
  EXPECT_EQ(kuaishou_failure_message(failures),
            "快手检测暂未确认，将降低频率继续重试；解析器：直播数据不完整或结构变化；网页：直播数据"
            "不完整或结构变化；浏览器：连接失败或超时；平台明确限频 HTTP 429");
}

TEST(KuaishouFailures, LabelsInTheirOrder) {
  struct Case {
    std::string text, label;
  };
  const Case cases[] = {
      {"快手检测暂未确认，需要手动验证；请到“快手验证”打开官方页面完成滑块",
       "需要本人完成网页验证（不等于必须登录）"},
      {"result: IP Banned by upstream", "未返回直播数据（不能据此判断IP受限）"},
      {"Connection refused", "连接失败或超时"},
      {"DNS lookup failed", "连接失败或超时"},
      {"快手 WebView2 检测窗口创建失败", "检测组件不可用"},
      {"页面结构已变化", "直播数据不完整或结构变化"},
  };
  for (const auto& c : cases) {
    KuaishouChannelFailures f{{C::page, c.text}};
    EXPECT_EQ(summarize_channel_failures(f).front(), "网页：" + c.label) << c.text;
  }
  KuaishouChannelFailures verify{{C::probe, cases[0].text}};
  EXPECT_EQ(kuaishou_failure_message(verify),
            "快手检测暂未确认，将降低频率继续重试；浏览器：需要本人完成网页验证（不等于必须登录）"
            "；可主动进入“快手验证”完成官方滑块，只有官网要求时才登录");
}

}  // namespace
}  // namespace plumacast::sites::kuaishou
