#include "plumacast/resolve/phrases.hpp"

#include <string>

#include "plumacast/resolve/text.hpp"

namespace plumacast::platform {

namespace {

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

}  // namespace plumacast::platform
