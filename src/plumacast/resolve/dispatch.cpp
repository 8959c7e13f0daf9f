#include "plumacast/resolve/dispatch.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "plumacast/base/not_available.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

namespace {

std::mutex g_site_checks_mutex;
std::map<std::string, SiteCheck, std::less<>> g_site_checks;

SiteCheck site_check(std::string_view word) {
  std::lock_guard lock(g_site_checks_mutex);
  const auto it = g_site_checks.find(word);
  return it == g_site_checks.end() ? SiteCheck() : it->second;
}

// The scheme of an address as written, lower-cased; empty when the text
// does not begin with one.
std::string scheme_of(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const std::string_view scheme = address.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return "";
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return text::ascii_lower(scheme);
}

bool recordable_scheme(std::string_view address) {
  const std::string scheme = scheme_of(address);
  return scheme == "http" || scheme == "https" || scheme == "rtmp" || scheme == "rtmps" ||
         scheme == "rtsp";
}

model::ResolveResult at_once(bool live, std::string_view platform, std::string_view message) {
  model::ResolveResult r;
  r.live = live;
  r.needs_verification = !live;
  r.platform = std::string(platform);
  r.message = std::string(message);
  return r;
}

model::ResolveResult stream_answer(const model::Room& room, std::string_view platform,
                                   std::string_view message) {
  model::ResolveResult r = at_once(true, platform, message);
  r.stream_url = lower_case_scheme(room.source);
  r.room_name = room.name;
  return r;
}

// Checks that the platform modules above this library install; a program
// that links this library without them answers these rooms not-available.
bool check_not_built_yet(std::string_view word) {
  return word == "bigo" || word == "tiktok" || word == "douyin" || word == "taobao" ||
         word == "bilibili" || word == "kuaishou";
}

base::Result<model::ResolveResult> dispatch(const ResolveHost& app, const model::Room& room,
                                            const model::Settings& settings, std::stop_token stop) {
  const std::string word = detect_platform(room.source);
  // A captured WeChat Channels stream is stored under "wechat" exactly; it
  // must not be taken for a plain pasted stream.
  if (room.platform == "wechat" && is_direct_stream_url(room.source)) {
    return stream_answer(room, "wechat", "视频号直播流");
  }
  if (word == "direct") {
    // The scheme rule comes before any connection: an address the recording
    // may not read (a local file) is refused without being contacted, and
    // the refusal says why instead of a failed connection.
    if (!recordable_scheme(room.source))
      return base::fail(std::string(kUnsupportedStreamSchemeText));
    // The program installs the check that connects to the stream; without
    // it the address is taken as it is.
    if (SiteCheck check = site_check(word)) return check(app, room, settings, std::move(stop));
    return stream_answer(room, "direct", "直接直播流");
  }
  if (word == "wechat") return at_once(false, "wechat", "视频号请使用“捕获与工具”中的视频号捕获");
  if (word == "pinduoduo") {
    return at_once(false, "pinduoduo",
                   "拼多多直播需要登录态，当前版本请先粘贴解析后的 FLV/M3U8 地址");
  }
  if (word == "unknown") {
    return base::fail("无法识别该地址，请检查直播间链接；也可添加 FLV、M3U8、RTMP 或 RTSP 地址");
  }
  if (word == "rednote") return rednote::check_room(app, room, settings, std::move(stop));
  if (SiteCheck check = site_check(word)) return check(app, room, settings, std::move(stop));
  if (check_not_built_yet(word)) return base::fail(std::string(base::kNotAvailableText));
  return run_stream_resolver(room, settings, word, std::move(stop));
}

}  // namespace

void install_site_check(std::string_view word, SiteCheck check) {
  std::lock_guard lock(g_site_checks_mutex);
  if (check) {
    g_site_checks.insert_or_assign(std::string(word), std::move(check));
  } else {
    g_site_checks.erase(std::string(word));
  }
}

std::string lower_case_scheme(std::string_view address) {
  const std::string scheme = scheme_of(address);
  if (scheme.empty()) return std::string(address);
  return scheme + std::string(address.substr(scheme.size()));
}

base::Result<model::ResolveResult> gate_stream_urls(model::ResolveResult result) {
  const bool all_recordable =
      (result.stream_url.empty() || recordable_scheme(result.stream_url)) &&
      std::all_of(result.backup_urls.begin(), result.backup_urls.end(),
                  [](const std::string& b) { return recordable_scheme(b); });
  if (all_recordable) return result;
  std::vector<std::string> kept;
  if (recordable_scheme(result.stream_url)) kept.push_back(std::move(result.stream_url));
  for (std::string& b : result.backup_urls) {
    if (recordable_scheme(b)) kept.push_back(std::move(b));
  }
  if (result.live && kept.empty()) return base::fail(std::string(kUnsupportedStreamSchemeText));
  result.stream_url = kept.empty() ? std::string() : std::move(kept.front());
  result.backup_urls.clear();
  for (std::size_t i = 1; i < kept.size(); ++i) result.backup_urls.push_back(std::move(kept[i]));
  return result;
}

base::Result<model::ResolveResult> resolve_live(const ResolveHost& app, const model::Room& room,
                                                const model::Settings& settings,
                                                std::stop_token stop) {
  auto answer = dispatch(app, room, settings, std::move(stop));
  if (!answer || !answer->live) return answer;
  return gate_stream_urls(std::move(*answer));
}

}  // namespace plumacast::resolve
