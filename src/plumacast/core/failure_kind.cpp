/*
 * Classifies failure text by searching it for known phrases in a fixed order, where the first
 * match decides and text without a match counts as unstable.
 */
#include "plumacast/core/failure_kind.hpp"

#include <string>

#include "plumacast/model/settings.hpp"

namespace plumacast::core {

std::string_view failure_kind_label(FailureKind kind) {
  static constexpr std::string_view kLabels[] = {
      "直播源提前结束（EOF）", "连接或读取超时", "平台限频／通道冷却", "需要登录或平台验证",
      "直播源拒绝访问",        "视频数据未确认", "网络连接失败",       "连接未能稳定建立",
  };
  // The mask keeps the index within the eight labels even for a value outside the enum: 9 would
  // read entry 1.
  return kLabels[static_cast<std::uint8_t>(kind) & 7];
}

bool mentions_http_status(std::string_view text, unsigned code) {
  const std::string number = std::to_string(code);
  for (std::string_view prefix :
       {"http", "http error", "server returned", "返回错误码", "error code"}) {
    std::string needle = std::string(prefix) + " " + number;
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

FailureKind classify_failure_text(std::string_view text) {
  // Phrases below must be written in lower case, or they can't match the lowered text; that is why
  // the EOF mark is searched as "（eof）".
  const std::string t = model::ascii_lower(text);
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  // The order settles texts that fit several kinds: "connection timed out" is a timeout, because
  // that test runs before the one for "connection".
  if (mentions_http_status(t, 429) || has("降低 tk 请求频率") || has("通道正在冷却"))
    return FailureKind::rate_limited;
  if (has("需要登录") || has("年龄确认") || has("安全验证") || mentions_http_status(t, 401))
    return FailureKind::login_required;
  if (mentions_http_status(t, 403) || has("拒绝访问")) return FailureKind::access_denied;
  if (has("timed out") || has("timeout") || has("超时")) return FailureKind::timeout;
  if (has("end of file") || has("（eof）")) return FailureKind::early_eof;
  if (has("视频") || has("0:v:0") || has("matches no streams")) return FailureKind::no_video;
  if (has("connection") || has("连接失败") || has("resolve hostname")) return FailureKind::network;
  return FailureKind::unstable;
}

}  // namespace plumacast::core
