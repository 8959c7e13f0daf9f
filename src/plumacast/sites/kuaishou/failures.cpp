/*
 * Condenses the raw error texts of the attempted channels into short labels and joins them into
 * one user message. The hints at the end are drawn from the raw texts, not from the labels, which
 * no longer hold the details.
 */
#include "plumacast/sites/kuaishou/failures.hpp"

#include <algorithm>

#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::sites::kuaishou {

namespace {

// The first match wins, so the order is part of the result: a text that mentions both a
// verification and a timeout is labelled as verification. What nothing matches counts as
// incomplete data.
std::string_view label(std::string_view text) {
  const std::string lower = resolve::text::ascii_lower(text);
  if (resolve::mentions_manual_verification(text)) return "需要本人完成网页验证（不等于必须登录）";
  // Tested before the general restriction check, so this wording keeps its own, more cautious
  // label.
  if (lower.find("ip banned") != std::string::npos) return "未返回直播数据（不能据此判断IP受限）";
  if (resolve::mentions_access_restriction(text)) return "临时访问限制或验证";
  for (std::string_view word : {"连接", "timeout", "timed out", "超时", "connect", "dns"}) {
    if (lower.find(word) != std::string::npos) return "连接失败或超时";
  }
  if (text.find("创建失败") != std::string_view::npos ||
      text.find("缺少侧车") != std::string_view::npos) {
    return "检测组件不可用";
  }
  return "直播数据不完整或结构变化";
}

}  // namespace

KuaishouChannelFailures new_channel_failures() {
  KuaishouChannelFailures failures;
  failures.reserve(3);
  return failures;
}

std::vector<std::string> summarize_channel_failures(const KuaishouChannelFailures& failures) {
  std::vector<std::string> labels;
  labels.reserve(failures.size());
  for (const auto& f : failures) {
    labels.push_back(std::string(kuaishou_channel_name(f.channel)) + "：" +
                     std::string(label(f.text)));
  }
  return labels;
}

std::string kuaishou_failure_message(const KuaishouChannelFailures& failures) {
  std::string joined;
  for (const auto& l : summarize_channel_failures(failures)) {
    if (!joined.empty()) joined += "；";
    joined += l;
  }
  // One matching failure is enough, and a hint is added once however many channels match.
  const auto any = [&](bool (*test)(std::string_view)) {
    return std::any_of(failures.begin(), failures.end(),
                       [&](const auto& f) { return test(f.text); });
  };
  std::string message = "快手检测暂未确认，将降低频率继续重试；" + joined;
  if (any(resolve::mentions_manual_verification)) {
    message += "；可主动进入“快手验证”完成官方滑块，只有官网要求时才登录";
  }
  if (any(resolve::is_http_429_text)) message += "；平台明确限频 HTTP 429";
  return message;
}

}  // namespace plumacast::sites::kuaishou
