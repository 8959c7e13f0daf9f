/*
 * Decides whether a room is recorded as video, builds the argument list that probes one stream
 * address, and turns the probe's error output into a message with a failure category. The shared
 * failure classifier picks the kind of failure; this code only adds the TikTok wording and
 * category.
 */
#include "plumacast/sites/tiktok/media.hpp"

#include <algorithm>

#include "plumacast/core/failure_kind.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::sites::tiktok {

// The room's own format wins over the global one when it is set. The test ignores case, so "MP3"
// means audio only, while any other value, also an empty one, counts as video.
bool is_video_mode(const model::Room& room, const model::Settings& settings) {
  const std::string& format =
      room.record_format.empty() ? settings.record_format : room.record_format;
  return resolve::text::ascii_lower(format) != "mp3";
}

}  // namespace plumacast::sites::tiktok

namespace plumacast::sites::tiktok {

using tiktok::TikTokFailure;
using Cat = tiktok::TikTokFailureCategory;

std::vector<std::string> probe_args(std::string_view address) {
  return finish::video_check_args(
      {"-rw_timeout", "15000000", "-protocol_whitelist", "http,https,tcp,tls,crypto,httpproxy"},
      {"-user_agent", std::string(tiktok::kUserAgent), "-referer", tiktok::site_root()},
      std::string(address));
}

TikTokFailure classify_probe_failure(std::string_view stderr_text) {
  constexpr std::string_view kNoVideo =
      "TK 此直播源未确认到有效视频轨或视频包，已跳过；视频模式不会把仅音频源保存为正常录像";
  switch (core::classify_failure_text(resolve::text::valid_utf8(stderr_text))) {
    case core::FailureKind::early_eof:
      return {"TK 直播源打开时提前结束（EOF），未据此判定主播下播", Cat::invalid_response};
    case core::FailureKind::timeout:
      return {"TK 直播源连接或读取超时，稍后重新获取地址", Cat::timeout};
    case core::FailureKind::rate_limited:
      return {"TK 直播源返回 HTTP 429，已暂停本轮重试，稍后继续", Cat::rate_limited};
    case core::FailureKind::login_required:
      return {"TK 直播源需要登录或平台验证，请在官方登录入口确认", Cat::login_required};
    case core::FailureKind::access_denied:
      return {"TK 直播源拒绝访问（HTTP 403），本地址暂不可用", Cat::access_denied};
    case core::FailureKind::network:
      return {"TK 直播源网络连接失败，稍后重新获取地址", Cat::network};
    // Both kinds leave the switch for the no-video result below, which is filed as
    // invalid_response.
    case core::FailureKind::no_video:
    case core::FailureKind::unstable:
      break;
  }
  return {std::string(kNoVideo), Cat::invalid_response};
}

}  // namespace plumacast::sites::tiktok
