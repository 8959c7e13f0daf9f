/*
 * Sorts failure messages by searching them for fixed phrases. The mentions tests fold the case of
 * the message and then search their tables, and failure_status_word combines them in order:
 * platform prefixes, then login or verification, then throttling. No state is kept. The first hit
 * ends a search, so the order inside a table does not change an answer, but the order of the tests
 * does.
 */
#include "plumacast/resolve/phrases.hpp"

#include <string>

#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

namespace {

// Entries must be lower case, since they are searched in folded text, where an ASCII capital would
// not match.
constexpr std::string_view kLoginOrVerification[] = {
    "需要登录",
    "请先登录",
    "请登录",
    "扫码登录",
    "登录后才能",
    "登录后查看",
    "需要登录态",
    "验证码",
    "安全验证",
    "身份验证",
    "请完成验证",
    "需要验证后",
    "验证后才能",
    "私密直播",
    "login required",
    "please login",
    "please log in",
    "sign in to",
    "authentication required",
    "captcha",
    "verification required",
    "verify your identity",
    "cookie required",
    "cookies required",
};

constexpr std::string_view kRateLimit[] = {
    "risk control",
    "风控",
    "访问过于频繁",
    "请求过于频繁",
    "操作过于频繁",
    "too frequent",
    "too many requests",
    "rate limit",
    "temporarily restricted",
    "temporary restriction",
    "ip banned",
    "当前服务繁忙",
    "页面临时受限",
    "辅助检测临时受限",
    "网络暂时受限",
    "快手检测暂未确认",
    "快手三条检测通道均受到当前网络限制",
};

// A bare "HTTP 429" matches here but holds no phrase of kRateLimit; "429 Too Many Requests"
// matches both tables.
constexpr std::string_view kHttp429[] = {
    "http 429",          "status code: 429", "429 too many requests",
    "too many requests", "请求过于频繁",     "访问过于频繁",
};

constexpr std::string_view kManualVerification[] = {
    "安全验证", "滑块", "滑动验证", "拼图验证", "需要手动验证", "captcha", "verification required",
};

constexpr std::string_view kAccessRestriction[] = {
    "ip banned", "change device or network", "risk control", "风控", "访问限制", "暂时受限",
    "网络限制",
};

// Searched in the message as it stands (case-sensitive).
constexpr std::string_view kUncertain[] = {
    "当前状态暂时无法确认",
    "主页辅助检测冷却中",
    "主页仍在加载",
    "主页尚未准备完成",
    "主页尚未返回完整主播信息",
    "没有从抖音主页取得稳定主播标识",
    "未返回可靠的开播状态",
    "WebView2 页面响应超时",
    "WebView2 页面回调已关闭",
    "已识别主播开播，但没有获取到可录制的直播源",
};

// The text must come already folded, except for kUncertain, whose entries contain capitals such as
// WebView2.
template <std::size_t N>
bool contains_any(std::string_view folded, const std::string_view (&phrases)[N]) {
  for (std::string_view phrase : phrases) {
    if (folded.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool mentions_any_ascii(std::string_view text, const std::string_view (&phrases)[N]) {
  return contains_any(text::ascii_lower(text), phrases);
}

template <std::size_t N>
bool mentions_any(std::string_view text, const std::string_view (&phrases)[N]) {
  const std::string lower = text::unicode_lower(text);
  for (std::string_view phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool mentions_login_or_verification(std::string_view text) {
  return mentions_any(text, kLoginOrVerification);
}

bool mentions_rate_limit(std::string_view text) {
  return mentions_any(text, kRateLimit);
}

bool is_http_429_text(std::string_view text) {
  return mentions_any_ascii(text, kHttp429);
}

bool mentions_manual_verification(std::string_view text) {
  return mentions_any_ascii(text, kManualVerification);
}

bool mentions_access_restriction(std::string_view text) {
  return mentions_manual_verification(text) || mentions_any_ascii(text, kAccessRestriction);
}

// Only the start of the message decides: the same words further on have no effect, and an empty
// message gets the last answer.
std::string_view bigo_status_word(std::string_view message) {
  if (message.starts_with("BIGO需要登录")) return "需要登录";
  if (message.starts_with("BIGO需要验证")) return "需要验证";
  if (message.starts_with("BIGO观看受限")) return "观看受限";
  if (message.starts_with("BIGO链接无效")) return "请更换直播间链接";
  return "暂时无法确认";
}

std::string_view failure_status_word(std::string_view message, std::string_view platform) {
  // Has to run before the phrase search: a message with this prefix that goes on to mention 验证码
  // would otherwise show 需要验证.
  if (platform == "tiktok" && message.starts_with("TK检测暂未确认")) return "暂时无法确认";
  if (platform == "douyin" && message.starts_with("抖音主页检测暂未确认")) return "暂时无法确认";
  if (platform == "bigo") return bigo_status_word(message);
  // Login outranks throttling, so a message with phrases of both kinds shows 需要验证.
  if (mentions_login_or_verification(message)) return "需要验证";
  if (platform == "douyin" || platform == "rednote") {
    // "Too Many Requests" folds to a kRateLimit phrase and gives 暂时无法确认 here, while the same text
    // for huya reaches the last line and gives 自动重试. kUncertain is searched in the unfolded
    // message.
    if (mentions_rate_limit(message) || contains_any(message, kUncertain)) return "暂时无法确认";
    return "检测失败";
  }
  return mentions_rate_limit(message) ? "自动重试" : "检测失败";
}

}  // namespace plumacast::resolve
