/*
 * Turns a share link into a streamer's address by polling a hidden window: each round runs the
 * page script, and parse_douyin_share_probe judges the record it returns. The window turn comes
 * first, then the checks of the link, then the window itself, so a bad link opens no window. A
 * round without an address only replaces the text to be reported at the end. Polling stops early
 * on an address, on an error that waiting will not cure, or on a stop request. The turn is the one
 * the account search declares, so both draw on the same queue.
 */
#include "plumacast/sites/douyin/share_page.hpp"

#include <chrono>

#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/links.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/douyin/search.hpp"

namespace plumacast::sites::douyin {

namespace {

using namespace std::chrono_literals;

// Thirty evaluations have 29 pauses between them: 14.5 s of waiting, plus the time the evaluations
// themselves take.
constexpr int kShareEvaluations = 30;
constexpr auto kSharePause = 500ms;
constexpr std::string_view kNoAnswerYetText = "抖音分享页面尚未返回主播信息";
// Stands for a record that was read without error but named no address.
constexpr std::string_view kNotLocatedText = "分享页面尚未定位到主播主页或直播间";

// Profile and live-room links of the landing page: its own address, its
// links, the links and the profile id in its markup (escaped JSON undone).
constexpr std::string_view kShareScript = R"JS((function () {
  var html = document.documentElement ? document.documentElement.outerHTML : '';
  html = html.replace(/&quot;/g, '"').replace(/\\"/g, '"').replace(/\\u002f/gi, '/').replace(/\\\//g, '/');
  var under = function (h, d) { return h === d || h.slice(-(d.length + 1)) === '.' + d; };
  var set = [];
  var offer = function (value) {
    var u;
    try { u = new URL(String(value), location.href); } catch (e) { return; }
    var h = u.hostname.toLowerCase(), p = u.pathname, ok = false;
    if (under(h, 'douyin.com') || under(h, 'iesdouyin.com')) {
      ok = /^\/(user|share\/user)\/[A-Za-z0-9_.\-]/.test(p);
    }
    if (!ok && h === 'live.douyin.com') ok = /^\/[A-Za-z0-9_.\-]+$/.test(p);
    if (!ok) return;
    u.hash = '';
    var s = u.href;
    if (set.indexOf(s) < 0) set.push(s);
  };
  offer(location.href);
  var links = document.querySelectorAll('a[href]');
  for (var i = 0; i < links.length; i++) offer(links[i].href);
  var re = /https?:\/\/(?:(?:www\.)?douyin\.com\/(?:user|share\/user)|www\.iesdouyin\.com\/share\/user|live\.douyin\.com)\/[a-z0-9_.\-]+[^\s"'<>]*/gi;
  var m;
  while ((m = re.exec(html))) offer(m[0]);
  var field = /["'](?:sec_uid|sec_user_id|secUid)["']\s*:\s*["']([a-z0-9_.\-]+)["']/i.exec(html);
  if (field) offer('https://www.douyin.com/user/' + field[1]);
  var text = (document.body ? (document.body.innerText || '') : '') + (document.title || '');
  var lower = text.toLowerCase();
  var any = function (t, words) {
    for (var w = 0; w < words.length; w++) if (t.indexOf(words[w]) >= 0) return true;
    return false;
  };
  return JSON.stringify({
    ready: document.readyState === 'complete',
    host: location.hostname, href: location.href,
    candidates: set.slice(0, 20),
    verification: any(text, ['验证码', '安全验证', '身份验证', '扫码登录后查看', '请先登录后查看', '登录后才能查看', '请完成验证']),
    accessLimited: any(lower, ['访问过于频繁', '请求过于频繁', '操作过于频繁', '稍后再试', 'risk control', 'rate limit', 'too many requests']),
    invalid: any(text, ['链接已失效', '页面不存在', '内容不存在', '访问的页面不存在'])
  });
})())JS";

// Separates errors that another round cannot cure (login or verification, rate limit, an expired
// link) from those that may pass while the page loads. The decision rests on the wording of the
// message, so rewording the reader's errors can turn an immediate failure into the full wait.
bool ends_the_wait(std::string_view text) {
  return resolve::mentions_login_or_verification(text) || resolve::mentions_rate_limit(text) ||
         text.find("失效") != std::string_view::npos;
}

}  // namespace

std::string_view douyin_share_script() {
  return kShareScript;
}

base::Result<std::string> douyin_share_page_address(const resolve::ResolveHost& app,
                                                    std::string_view share, std::string_view proxy,
                                                    std::stop_token stop) {
  // Declared before the window guard and so destroyed after it: the window is closed before the
  // next waiter gets its turn.
  auto held = douyin_window_lock().acquire(stop);
  if (!held) return base::fail(std::string(resolve::kProbeStoppedText));
  auto address = resolve::url::Url::parse(base::text::trim(share));
  if (!address) return base::fail("抖音分享链接无效");
  if (!resolve::is_douyin_https_url(*address)) return base::fail("抖音分享链接域名无效");
  auto window = resolve::douyin_webview_window(app, *address, kDouyinShareTitle, proxy);
  if (!window) return base::fail(window.error());
  // Set up as soon as the window exists, so that each return below closes it. The lambda keeps its
  // own copy of the handle.
  resolve::ProbeWindowGuard guard([w = *window] { w->close(); });
  std::string last(kNoAnswerYetText);
  for (int i = 0; i < kShareEvaluations; ++i) {
    if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));
    auto answer = (*window)->evaluate_json(douyin_share_script());
    if (!answer) {
      last = answer.error().message;
    } else {
      // Two layers: the outer result carries a reading error, the inner optional is empty while no
      // candidate fits.
      auto reading = resolve::parse_douyin_share_probe(*answer);
      if (reading && *reading) return std::move(**reading);
      if (reading) {
        last = std::string(kNotLocatedText);
      } else {
        if (ends_the_wait(reading.error().message)) return base::fail(reading.error());
        last = reading.error().message;
      }
    }
    // No pause follows the last round: at i = 29 the test 30 < 30 fails and the sleep is skipped.
    // A false return from the sleep means the stop request cut it short.
    if (i + 1 < kShareEvaluations && !os::real_clock().sleep_for(stop, kSharePause)) {
      return base::fail(std::string(resolve::kProbeStoppedText));
    }
  }
  return base::fail(last);
}

}  // namespace plumacast::sites::douyin
