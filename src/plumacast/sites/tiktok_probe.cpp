/*
 * Builds the ffmpeg arguments that check a stream or a recorded file for video, and reads the
 * outcome from the error output. The arguments copy a single video frame to a null output and send
 * progress to stderr, where progress_has_video_frame looks for a frame count above zero. The file
 * check reuses the stream arguments with the network parts removed. When a probe fails,
 * classify_probe_failure turns the same output into a message and category.
 */
#include "plumacast/sites/tiktok_media.hpp"

#include <algorithm>

#include "plumacast/core/failure_kind.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::tiktok {

// The room's format is used when set, else the global one; only "mp3", in any case, turns video
// mode off.
bool is_video_mode(const model::Room& room, const model::Settings& settings) {
  const std::string& format =
      room.record_format.empty() ? settings.record_format : room.record_format;
  return text::ascii_lower(format) != "mp3";
}

}  // namespace plumacast::tiktok

namespace plumacast::tiktok_media {

using tiktok::TikTokFailure;
using Cat = tiktok::TikTokFailureCategory;

// Options before "-i" apply to the input and those after it to the output, so the order matters.
// "0:V:0" takes the first video stream that is not a cover picture or thumbnail, so an audio
// source with artwork does not pass as video.
std::vector<std::string> probe_args(std::string_view address) {
  return {"-hide_banner",
          "-loglevel",
          "warning",
          "-nostdin",
          "-nostats",
          "-rw_timeout",
          "15000000",
          "-protocol_whitelist",
          "http,https,tcp,tls,crypto,httpproxy",
          "-probesize",
          "10000000",
          "-analyzeduration",
          "10000000",
          "-user_agent",
          std::string(tiktok::kUserAgent),
          "-referer",
          tiktok::site_root(),
          "-i",
          std::string(address),
          "-map",
          "0:V:0",
          "-an",
          "-sn",
          "-dn",
          "-c:v",
          "copy",
          "-frames:v",
          "1",
          "-progress",
          "pipe:2",
          "-f",
          "null",
          "-"};
}

std::vector<std::string> check_file_video(const std::filesystem::path& path) {
  std::vector<std::string> args = probe_args(text::valid_utf8(path.string()));
  // These options only serve network input. Each is erased together with its value, since a value
  // left behind would be read as an argument of its own.
  for (std::string_view option : {"-user_agent", "-referer", "-rw_timeout"}) {
    auto it = std::find(args.begin(), args.end(), option);
    if (it != args.end() && it + 1 != args.end()) args.erase(it, it + 2);
  }
  auto it = std::find(args.begin(), args.end(), "-protocol_whitelist");
  // The network list does not contain "file", so ffmpeg would refuse to open a local path with it.
  if (it != args.end() && it + 1 != args.end()) *(it + 1) = "file,pipe,crypto";
  return args;
}

bool progress_has_video_frame(bool exit_ok, std::string_view stderr_text) {
  // A frame count proves nothing when the process failed, so a bad exit overrules the output.
  if (!exit_ok) return false;
  const std::string decoded = text::valid_utf8(stderr_text);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty and the loop ends after this
    // line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.starts_with("frame=")) continue;
    std::string_view number = text::trim(line.substr(6));
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // Nineteen digits is the longest number that always fits in 64 bits, so the sum below cannot
    // overflow.
    if (number.empty() || number.size() > 19) continue;
    bool digits = true;
    std::uint64_t value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Progress is reported repeatedly, so "frame=0" does not settle the matter; a later "frame=1"
    // still gives true.
    if (digits && value > 0) return true;
  }
  return false;
}

TikTokFailure classify_probe_failure(std::string_view stderr_text) {
  constexpr std::string_view kNoVideo =
      "TK 此直播源未确认到有效视频轨或视频包，已跳过；视频模式不会把仅音频源保存为正常录像";
  switch (core::classify_failure_text(text::valid_utf8(stderr_text))) {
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
    case core::FailureKind::no_video:
    // These kinds have no text of their own and end in the no-video message after the switch.
    case core::FailureKind::unstable:
      break;
  }
  return {std::string(kNoVideo), Cat::invalid_response};
}

}  // namespace plumacast::tiktok_media
