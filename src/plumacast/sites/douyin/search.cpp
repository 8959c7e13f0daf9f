/*
 * Finds a streamer's profile from an account id by opening Douyin's search page in a probe window
 * and reading it with a script. The script runs repeatedly while the page loads, and each JSON
 * reading is sorted into a match, an error text or nothing yet. A match, or a text recognised as
 * being about login, verification or rate limits, ends the loop; otherwise the latest text becomes
 * the failure message. The window turn is one process-wide lock that the profile probe also takes,
 * so a search and a probe do not run their windows together.
 */
#include "plumacast/sites/douyin/search.hpp"

#include <chrono>
#include <thread>

#include "plumacast/base/text.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::douyin {

namespace {

using namespace std::chrono_literals;

// 30 readings with 29 pauses of 500 ms between them give the page about 14.5 seconds, plus the
// time of the evaluations.
constexpr int kSearchEvaluations = 30;
constexpr auto kSearchPause = 500ms;
// The failure text until a first reading replaces it.
constexpr std::string_view kWaitingText = "正在等待抖音号搜索结果";

std::string fmt_id(std::string_view pattern_before, std::string_view id, std::string_view after) {
  return std::string(pattern_before) + std::string(id) + std::string(after);
}

std::string not_yet_text(std::string_view id) {
  return fmt_id("抖音搜索页暂未提供抖音号“", id,
                "”与主页的准确对应关系；请稍后重试，或直接粘贴主播主页链接");
}

// A missing key or a value that is not a string gives an empty text, so odd page data never throws
// here.
std::string text_of(const base::json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a JSON boolean true; a missing key, a number or the string "true" counts as false.
bool flag(const base::json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Takes the first line of the card that is not blank and mentions neither the account id label,
// following nor followers. "关注\r\nAnna\r\n抖音号：a1" gives "Anna"; when no line is left, the searched
// id serves as the name.
std::string card_name(const base::json::Value& entry, std::string_view id) {
  const std::string all = text_of(entry, "text");
  std::size_t start = 0;
  while (start <= all.size()) {
    auto end = all.find('\n', start);
    // The last line has no line break, so it ends at the end of the text, which is also what stops
    // the loop below.
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::text::trim(line);
    if (!line.empty() && line.find("抖音号") == std::string_view::npos &&
        line.find("关注") == std::string_view::npos && line.find("粉丝") == std::string_view::npos)
      return std::string(line);
    if (end == all.size()) break;
    start = end + 1;
  }
  return std::string(id);
}

// The search page: cards from the visible list, the markup and embedded
// data, keyed by profile address; the searched id's own cards first.
constexpr std::string_view kSearchScript = R"JS((function () {
  var segs = location.pathname.split('/').filter(function (s) { return s; });
  var expected = '';
  try { expected = decodeURIComponent(segs.length ? segs[segs.length - 1] : ''); } catch (e) {}
  var lower = function (s) { return String(s || '').toLowerCase(); };
  var cards = new Map();
  var profile = /^https:\/\/(www\.)?douyin\.com\/user\/[A-Za-z0-9_.\-]+$/i;
  var add = function (href, account, text, image) {
    href = String(href || '').split('?')[0].split('#')[0];
    if (!profile.test(href)) return;
    var c = cards.get(href);
    if (!c) { c = {href: href, account: '', text: '', image: ''}; cards.set(href, c); }
    if (account && (!c.account || lower(account) === lower(expected))) c.account = String(account);
    if (text) c.text = String(text).slice(0, 500);
    if (image) c.image = String(image);
  };
  var links = document.querySelectorAll('a[href*="/user/"]');
  for (var i = 0; i < links.length; i++) {
    var a = links[i];
    var card = a.closest('li, [data-e2e], article') ||
               (a.parentElement && a.parentElement.parentElement) || a.parentElement || a;
    var text = (card.innerText || a.innerText || '');
    var m = /抖音号\s*[:：]\s*([^\s|]+)/.exec(text);
    var img = card.querySelector('img') || a.querySelector('img');
    add(a.href, m ? m[1] : '', text, img ? img.src : '');
  }
  var html = document.documentElement ? document.documentElement.outerHTML : '';
  html = html.replace(/&quot;/g, '"').replace(/\\"/g, '"').replace(/\\u002f/gi, '/').replace(/\\\//g, '/');
  var pairs = [/"unique_id"\s*:\s*"([A-Za-z0-9_.\-]+)"[^{}]{0,3000}?"sec_uid"\s*:\s*"([A-Za-z0-9_.\-]+)"/gi,
               /"sec_uid"\s*:\s*"([A-Za-z0-9_.\-]+)"[^{}]{0,3000}?"unique_id"\s*:\s*"([A-Za-z0-9_.\-]+)"/gi];
  for (var p = 0; p < 2; p++) {
    var mm;
    while ((mm = pairs[p].exec(html))) {
      var uid = p === 0 ? mm[1] : mm[2], sec = p === 0 ? mm[2] : mm[1];
      add('https://www.douyin.com/user/' + sec, uid, '抖音号：' + uid, '');
    }
  }
  var scripts = document.querySelectorAll('script');
  for (var s = 0; s < scripts.length; s++) {
    var t = scripts[s].textContent || '';
    if (t.length > 5000000 || !/unique_?id|unique%5fid|uniqueid/i.test(t)) continue;
    var data = null;
    try { data = JSON.parse(t); } catch (e) {
      try { data = JSON.parse(decodeURIComponent(t)); } catch (e2) { data = null; }
    }
    if (!data || typeof data !== 'object') continue;
    var stack = [data], seen = 0;
    while (stack.length && seen < 30000) {
      var v = stack.pop();
      seen++;
      if (Array.isArray(v)) { for (var k = 0; k < v.length; k++) stack.push(v[k]); continue; }
      if (!v || typeof v !== 'object') continue;
      var acc = v.unique_id !== undefined ? v.unique_id : (v.uniqueId !== undefined ? v.uniqueId : v.douyin_id);
      var sid = v.sec_uid !== undefined ? v.sec_uid : (v.secUid !== undefined ? v.secUid : v.sec_user_id);
      if (typeof acc === 'string' && typeof sid === 'string' && lower(acc) === lower(expected) &&
          /^[A-Za-z0-9_.\-]+$/.test(sid)) {
        var nick = v.nickname || v.nick_name || expected;
        var av = v.avatar_thumb && v.avatar_thumb.url_list && v.avatar_thumb.url_list[0];
        add('https://www.douyin.com/user/' + sid, acc, nick + '\n抖音号：' + acc, av || '');
      }
      for (var key in v) {
        var w = v[key];
        if (w && typeof w === 'object') stack.push(w);
      }
    }
  }
  var list = Array.from(cards.values());
  var mine = list.filter(function (c) { return lower(c.account) === lower(expected); });
  var rest = list.filter(function (c) { return lower(c.account) !== lower(expected); });
  var body = document.body ? (document.body.innerText || '') : '';
  var both = body + (document.title || '');
  var any = function (text, words) {
    for (var i = 0; i < words.length; i++) if (text.indexOf(words[i]) >= 0) return true;
    return false;
  };
  return JSON.stringify({
    ready: document.readyState === 'complete',
    host: location.hostname, href: location.href, title: document.title || '',
    entries: mine.concat(rest).slice(0, 40),
    verification: any(both, ['验证码', '安全验证', '身份验证', '扫码登录后查看', '请先登录后查看', '登录后才能查看', '请完成验证']),
    accessLimited: any(lower(both), ['访问过于频繁', '请求过于频繁', '操作过于频繁', '稍后再试', 'risk control', 'rate limit', 'too many requests']),
    noResult: any(body, ['暂无搜索结果', '没有找到相关结果']),
    bodyText: body.slice(0, 800)
  });
})())JS";

}  // namespace

// Created on first use and shared by every caller; taking turns works only because all of them get
// this same object.
DouyinWindowLock& douyin_window_lock() {
  static DouyinWindowLock lock;
  return lock;
}

// Percent-encodes the id as the last path segment. The search script decodes that last segment to
// learn which account is wanted, so the id must stay there and further options belong in the
// query.
std::string douyin_search_address(std::string_view account_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  // Read as unsigned because a negative char would make the shift below index outside kHex. Byte
  // 0xE6 gives 14 and 6, written as "%E6"; a space becomes "%20".
  for (unsigned char c : account_id) {
    // The same characters that JavaScript's encodeURIComponent leaves alone, which suits the
    // decodeURIComponent in the script.
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      segment += static_cast<char>(c);
    } else {
      segment += '%';
      segment += kHex[c >> 4];
      segment += kHex[c & 0xF];
    }
  }
  return "https://" + std::string(resolve::hosts::kDouyinWebSite) + "/search//" + segment +
         "?type=user";
}

// The script is one expression that yields JSON text and keeps its variables inside a function, so
// it can run again each round without leftovers. It visits at most 30000 values per embedded
// document, skips scripts over 5000000 characters and returns at most 40 cards, which is why the
// searched id's cards are put first.
std::string_view douyin_search_script() {
  return kSearchScript;
}

// Sorts one reading into three outcomes: a result, an error with a text for the user, or monostate
// when the page has shown nothing usable yet. The page's condition is judged before its cards, so
// cards on a page that asks for verification are not used.
SearchReading parse_douyin_search_result(const base::json::Value& probe, std::string_view id) {
  if (!probe.is_object()) return std::monostate{};
  const std::string host = resolve::text::ascii_lower(text_of(probe, "host"));
  // Checked before `ready`, so a page that has left Douyin is named as such even while it is still
  // loading.
  if (!resolve::is_douyin_site_host(host)) return base::Error{"抖音号搜索跳转到了非抖音域名"};
  if (!flag(probe, "ready")) return base::Error{"抖音号搜索页面仍在加载"};
  if (flag(probe, "verification"))
    return base::Error{"抖音号查询需要登录或安全验证，请先在“商品”页面完成抖音登录"};
  if (flag(probe, "accessLimited")) return base::Error{"抖音号查询暂时受限，软件将自动重试"};
  auto entries = probe.find("entries");
  if (entries == probe.end() || !entries->is_array()) return std::monostate{};
  // The first card that passes every check wins; a card with a missing or malformed field is
  // skipped without spoiling the rest.
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    // The whole id must match, ignoring ASCII case: "Abc1" fits "abc1", but "abc12" does not. A
    // search page also lists similar accounts, and taking one would watch the wrong streamer.
    auto account = entry.find("account");
    if (account == entry.end() || !account->is_string() ||
        resolve::text::ascii_lower(account->get<std::string>()) != resolve::text::ascii_lower(id))
      continue;
    auto href = entry.find("href");
    if (href == entry.end() || !href->is_string()) continue;
    // The address comes from page data, so it is normalised and must turn out to be a profile
    // before it can become the room's address.
    const std::string canonical = resolve::canonical_room_url(href->get<std::string>());
    if (canonical.empty() || resolve::douyin_url_kind(canonical) != resolve::DouyinUrlKind::profile)
      continue;
    model::ResolveResult r;
    r.platform = "douyin";
    r.canonical_source = canonical;
    // The id inside the profile address, not the searched account id; the resolver later uses it
    // as the anchor when the address itself gives none.
    r.account_id = resolve::douyin_sec_uid(canonical);
    r.room_name = card_name(entry, id);
    r.avatar_url = text_of(entry, "image");
    // The result only identifies the streamer and sets no live state, so the message speaks of
    // waiting.
    r.message = "已识别抖音号，等待主播开播";
    return r;
  }
  // The page's "no result" words count only when there are no cards at all. With cards of other
  // accounts the reading stays undecided, since the wanted one may still load.
  if (entries->empty() && flag(probe, "noResult"))
    return base::Error{fmt_id("抖音搜索页没有返回账号“", id, "”的可核实资料")};
  return std::monostate{};
}

// Runs the whole search: checks the id, waits for the window turn, opens the page and polls it. A
// stop is noticed while waiting, before each reading and during the pauses.
base::Result<model::ResolveResult> douyin_search_account(std::string_view input,
                                                         const resolve::ResolveHost& app,
                                                         std::string_view proxy,
                                                         std::stop_token stop) {
  auto id = resolve::validate_douyin_account_id(input);
  if (!id) return base::fail(std::string(kBadAccountIdText));
  // Waits for its turn instead of failing when busy; an empty answer is treated as a stop request.
  auto held = douyin_window_lock().acquire(stop);
  if (!held) return base::fail(std::string(resolve::kProbeStoppedText));
  auto address = resolve::url::Url::parse(douyin_search_address(*id));
  if (!address) return base::fail("无法生成抖音号查询地址");
  auto window = resolve::douyin_webview_window(app, *address, kDouyinSearchTitle, proxy);
  if (!window) return base::fail(window.error());
  // Declared after `held`, so on every return the window is closed before the turn passes to the
  // next user.
  resolve::ProbeWindowGuard guard([w = *window] { w->close(); });
  std::string last(kWaitingText);
  for (int i = 0; i < kSearchEvaluations; ++i) {
    if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));
    auto answer = (*window)->evaluate_json(douyin_search_script());
    // A failed evaluation is not final, as the page may still be loading; its text is kept and the
    // next round tries again.
    if (!answer) {
      last = answer.error().message;
    } else {
      auto reading = parse_douyin_search_result(*answer, *id);
      if (auto* found = std::get_if<model::ResolveResult>(&reading)) return std::move(*found);
      // Overwrites an earlier error, so the final message describes the latest reading and not a
      // passing state such as loading.
      if (std::holds_alternative<std::monostate>(reading)) {
        last = not_yet_text(*id);
      } else {
        const std::string& text = std::get<base::Error>(reading).message;
        // Polling cannot cure a login, a verification or a rate limit, so these texts end the
        // search at once and free the window turn.
        if (resolve::mentions_login_or_verification(text) || resolve::mentions_rate_limit(text) ||
            text.find("没有找到") != std::string::npos)
          return base::fail(text);
        last = text;
      }
    }
    // No pause follows the last reading; a false answer from the sleep means that it was stopped.
    if (i + 1 < kSearchEvaluations && !os::real_clock().sleep_for(stop, kSearchPause)) {
      return base::fail(std::string(resolve::kProbeStoppedText));
    }
  }
  return base::fail(last);
}

}  // namespace plumacast::sites::douyin
