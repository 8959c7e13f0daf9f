/*
 * Reads a streamer's live state from a rendered profile page and keeps the record that decides
 * when such a reading may run again. The poll evaluates the page script in a hidden window, hands
 * each JSON answer to the parser and ends at a result, a final message, a stop request or the
 * deadline. Around it, the record functions work in order: bind the proxy, ask for a cached
 * answer, store the new outcome. They take the state as an argument and lock nothing, so a caller
 * passing the shared state has to hold its mutex.
 */
#include "plumacast/sites/douyin/probe.hpp"

#include <algorithm>
#include <set>

#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::douyin {

namespace {

using namespace std::chrono_literals;

constexpr int kEvaluations = 30;
constexpr auto kPause = 500ms;
// A live answer is reused for longer than an offline one, so reuse hides the start of a stream for
// less than 8 s.
constexpr auto kReuseLive = 20s;
constexpr auto kReuseOffline = 8s;
// First step of the back-off in homepage_assist_store, which doubles it up to four times this
// value, 120 s.
constexpr auto kBackOffBase = 30s;
constexpr auto kGatePause = 30s;
constexpr auto kRecoveringWait = 30s;
// Longer than the longest room cool-down of 120 s, so purging by age cannot drop an entry that is
// still cooling down.
constexpr auto kPurgeAge = 300s;
constexpr std::string_view kRecoveringText = "抖音主页辅助检测正在恢复，当前状态暂时无法确认";
constexpr std::string_view kCoolingSuffix =
    "；主页辅助检测冷却中，当前状态暂时无法确认，将继续值守";

// The rendered profile page: its own path names the streamer; only facts
// about that id count. The data the page's scripts hold are read as data
// (never run), within fixed budgets, so a hostile page costs bounded time.
constexpr std::string_view kProbeScript = R"JS((function () {
  var liveSite = 'live.douyin.com';
  var body = document.body ? (document.body.innerText || '') : '';
  var segs = location.pathname.split('/').filter(function (s) { return s; });
  var secUid = '';
  if (segs[0] === 'user' && segs.length > 1) secUid = segs[1];
  else if (segs[0] === 'share' && segs[1] === 'user' && segs.length > 2) secUid = segs[2];
  var idOf = function (v) {
    if (!v || typeof v !== 'object') return '';
    var x = v.sec_uid || v.secUid || v.sec_user_id || v.secUserId;
    return x ? String(x) : '';
  };
  var decode = function (v) {
    if (typeof v !== 'string') return v;
    if (v.length > 5000000) return undefined;
    try { return JSON.parse(v); } catch (e) {}
    try { return JSON.parse(decodeURIComponent(v)); } catch (e) {}
    return undefined;
  };
  var has = function (v) { return v !== undefined && v !== null; };
  var live = false, offline = false, livePages = [], sessions = [];
  var roomId = /^[A-Za-z0-9_.\-]+$/;
  var addLive = function (rid) {
    if (!rid || (typeof rid !== 'string' && typeof rid !== 'number')) return;
    rid = String(rid);
    if (!roomId.test(rid)) return;
    var u = 'https://' + liveSite + '/' + rid;
    if (livePages.indexOf(u) < 0 && livePages.length < 5) livePages.push(u);
  };
  var readRoom = function (value, user) {
    var room = decode(value);
    if (!room || typeof room !== 'object' || Array.isArray(room)) return;
    var owner = room.owner;
    var oid = idOf(owner);
    if (oid && oid !== secUid) return;
    var st = has(room.status) ? room.status : (has(room.room_status) ? room.room_status : room.roomStatus);
    if (st === 4 || st === '4') {
      offline = true;
    } else if (st === 2 || st === '2') {
      live = true;
      var sid = has(room.id_str) ? room.id_str : room.id;
      if (typeof sid === 'string' && /^[1-9][0-9]{0,19}$/.test(sid) && sessions.indexOf(sid) < 0) sessions.push(sid);
      var o = owner && typeof owner === 'object' ? owner : {};
      var u = user && typeof user === 'object' ? user : {};
      addLive(room.web_rid || room.webRid || o.web_rid || o.webRid || u.web_rid || u.webRid);
    }
  };
  var budget = 30000;
  var walk = function (root) {
    var stack = [root];
    while (stack.length && budget > 0) {
      var v = stack.pop();
      budget--;
      if (!v || typeof v !== 'object') continue;
      if (!Array.isArray(v)) {
        if (secUid && idOf(v) === secUid) {
          var ls = has(v.live_status) ? v.live_status : v.liveStatus;
          if (ls === 0 || ls === '0') offline = true;
          else if (ls === 1 || ls === '1') { live = true; addLive(v.web_rid || v.webRid); }
          var r = has(v.room_data) ? v.room_data : (has(v.roomData) ? v.roomData : v.room);
          if (has(r)) readRoom(r, v);
        }
        if (secUid && v.owner && typeof v.owner === 'object' && idOf(v.owner) === secUid) readRoom(v, v.owner);
      }
      for (var k in v) {
        var w = v[k];
        if (w && typeof w === 'object') stack.push(w);
      }
    }
  };
  var offered = 0;
  var idKeys = /sec_uid|secUid|sec_user_id|secUserId/;
  var record = /^[A-Za-z0-9]+:([\[{].*[\]}])$/;
  var readText = function (t) {
    if (typeof t !== 'string' || offered > 10000000) return;
    offered += t.length;
    if (!idKeys.test(t)) return;
    var d = decode(t);
    if (d !== undefined) { walk(d); return; }
    var lines = t.split('\n', 100);
    for (var i = 0; i < lines.length; i++) {
      var m = record.exec(lines[i]);
      if (!m) continue;
      var rec = decode(m[1]);
      if (rec !== undefined) walk(rec);
    }
  };
  var scripts = document.querySelectorAll('script');
  for (var s = 0; s < scripts.length && s < 100; s++) readText(scripts[s].textContent || '');
  ['__INITIAL_STATE__', '__NEXT_DATA__', '_ROUTER_DATA'].forEach(function (name) {
    var g;
    try { g = window[name]; } catch (e) { g = undefined; }
    if (typeof g === 'string') readText(g);
    else if (g && typeof g === 'object') walk(g);
  });
  var pushes = [], kept = 0, list;
  try { list = self.__next_f; } catch (e) { list = undefined; }
  if (Array.isArray(list)) {
    for (var p = 0; p < list.length && p < 100; p++) {
      var rec = list[p];
      if (!Array.isArray(rec) || rec.length !== 2 || rec[0] !== 1 || typeof rec[1] !== 'string') continue;
      readText(rec[1]);
      pushes.push(rec[1]);
      kept += rec[1].length;
      if (kept > 3000000) { pushes = []; break; }
    }
    if (pushes.length) readText(pushes.join(''));
  }
  var heads = document.querySelectorAll('[data-e2e="user-info"], [data-e2e="user-detail"], [data-e2e="user-basic-info"]');
  for (var h = 0; h < heads.length; h++) {
    var links = heads[h].querySelectorAll('a[href]');
    for (var l = 0; l < links.length; l++) {
      var text = links[l].innerText || '';
      if (text.indexOf('直播中') < 0 && text.indexOf('进入直播间') < 0) continue;
      try {
        var u = new URL(links[l].getAttribute('href'), location.href);
        var path = u.pathname;
        if (u.protocol === 'https:' && u.hostname.toLowerCase() === liveSite && /^\/[A-Za-z0-9_.\-]+$/.test(path)) {
          live = true;
          addLive(path.slice(1));
        }
      } catch (e) {}
    }
  }
  var am = /抖音号\s*[:：]\s*([^\s|]+)/.exec(body);
  var account = am ? am[1] : '';
  var ogEl = document.querySelector('meta[property="og:title"]');
  var ogTitle = ogEl ? (ogEl.getAttribute('content') || '') : '';
  var title = ogTitle || document.title || '';
  var nickname = title.replace(/\s*[-_|].*$/, '').replace(/的抖音.*$/, '').trim();
  var any = function (text, words) {
    for (var i = 0; i < words.length; i++) if (text.indexOf(words[i]) >= 0) return true;
    return false;
  };
  var invalid = any(body + '\n' + title, ['用户不存在', '账号不存在', '页面不存在', '内容不存在', '访问的页面不存在']);
  var challenge = [];
  var boxes = document.querySelectorAll('dialog, [role="dialog"], [aria-modal="true"], [class*="captcha" i], [id*="captcha" i], [class*="verify" i], [id*="verify" i]');
  for (var b = 0; b < boxes.length && challenge.length < 20; b++) {
    if (!boxes[b].getClientRects().length) continue;
    challenge.push(String(boxes[b].innerText || '').slice(0, 1000));
  }
  var challengeText = challenge.join(' ');
  var earliest = function (text, words, fold) {
    var t = fold ? text.toLowerCase() : text, best = -1, word = '';
    for (var i = 0; i < words.length; i++) {
      var at = t.indexOf(words[i]);
      if (at >= 0 && (best < 0 || at < best)) { best = at; word = words[i]; }
    }
    return word;
  };
  var found = live || offline;
  var confirmed = live !== offline;
  var verificationReason = earliest(challengeText + title,
      ['验证码', '安全验证', '身份验证', '扫码登录后查看', '请先登录后查看', '登录后才能查看', '请完成验证'], false);
  if (!verificationReason && !found) {
    verificationReason = earliest(body + title, ['扫码登录后查看', '请先登录后查看', '登录后才能查看', '请完成验证'], false);
  }
  var restrictionReason = earliest(challengeText + title + (found ? '' : body),
      ['访问过于频繁', '请求过于频繁', '操作过于频繁', '当前服务繁忙', 'risk control', 'rate limit', 'too many requests'], true);
  var generic = /抖音\s*[-_|·]\s*记录美好生活/.test(ogTitle) || ogTitle.indexOf('抖音首页') >= 0;
  var evidence = !!secUid && !invalid &&
      (found || (!!ogTitle && !generic) || !!account || any(body, ['关注', '粉丝', '获赞', '作品']));
  var liveState = confirmed ? (live ? 'live' : 'offline') : 'unknown';
  var og = document.querySelector('meta[property="og:image"]');
  return JSON.stringify({
    ready: document.readyState === 'complete',
    host: location.hostname, href: location.href, secUid: secUid, account: account,
    nickname: nickname, avatar: og ? (og.getAttribute('content') || '') : '',
    livePages: livePages, invalid: invalid,
    verification: !!verificationReason && !confirmed,
    accessLimited: !!restrictionReason && !confirmed,
    evidence: evidence,
    liveSessionId: liveState === 'live' && sessions.length === 1 ? sessions[0] : '',
    liveState: liveState,
    verificationReason: verificationReason, restrictionReason: restrictionReason,
    bodyText: body.slice(0, 800)
  });
})())JS";

// Null stands for both a value that is no object and a missing key, so the readers below need one
// test. The pointer leads into `o` and is valid only as long as `o` is.
const base::json::Value* member(const base::json::Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Only the JSON value true counts; a missing key, the number 1 or the string "true" reads as
// false.
bool is_true(const base::json::Value& o, const char* key) {
  const auto* v = member(o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A missing or wrongly typed field becomes an empty string, so a malformed record leads to a
// message and not to an exception.
std::string string_of(const base::json::Value& o, const char* key) {
  const auto* v = member(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts 1 to 512 characters from ASCII letters, digits, '-', '.' and '_'. The id later becomes
// part of the profile address, so slashes, spaces and query characters must not get through.
bool valid_sec_uid(const base::json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty() || s.size() > 512) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// The fallback replaces a missing or non-string reason only; an empty string is passed on as it
// is.
std::string reason_or(const base::json::Value& o, const char* key, std::string_view fallback) {
  const auto* v = member(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// Judges by the wording of the message, so changing a text in the parser can change whether
// polling goes on. The message for a missing streamer contains "不存在" and therefore ends the poll
// at once.
bool probe_is_final(std::string_view text) {
  return resolve::mentions_login_or_verification(text) || resolve::mentions_rate_limit(text) ||
         text.find("不存在") != std::string_view::npos;
}

// The suffix is added when an answer is given, not when a failure is stored, so the entry keeps
// the bare reason.
std::string cooling_text(std::string_view reason) {
  return std::string(reason) + std::string(kCoolingSuffix);
}

}  // namespace

// The script and parse_douyin_profile_probe share their key names, so a renamed key must change in
// both. The script reports "unknown" when it saw both live and offline facts, and raises its
// verification and limit flags only while the state is unconfirmed.
std::string_view douyin_probe_script() {
  return kProbeScript;
}

// The host, the missing-streamer flag and the id are checked before the state, because a clear
// state on the wrong page says nothing about this streamer. Each failure text is also read by
// probe_is_final.
base::Result<model::ResolveResult> parse_douyin_profile_probe(const base::json::Value& probe,
                                                              std::string_view fallback_name) {
  const std::string host = resolve::text::ascii_lower(string_of(probe, "host"));
  if (!resolve::host_has_suffix(host)) return base::fail("抖音主页跳转到了非抖音域名");
  if (is_true(probe, "invalid")) return base::fail("抖音主播不存在或主页已经失效");
  const base::json::Value* sec = member(probe, "secUid");
  // Passing this test proves that `sec` is not null and holds a string, which the later get_ref
  // relies on.
  if (!valid_sec_uid(sec)) return base::fail("没有从抖音主页取得稳定主播标识");
  const std::string state = string_of(probe, "liveState");
  const bool definite = state == "live" || state == "offline";
  // A definite state with evidence is accepted even while the page is still loading. Otherwise
  // loading is reported before the verification and limit flags, since an unfinished page may yet
  // change.
  if (!(definite && is_true(probe, "evidence"))) {
    if (!is_true(probe, "ready")) return base::fail("抖音主页仍在加载");
    if (is_true(probe, "verification")) {
      return base::fail("抖音主页网页检测遇到登录或安全验证（" +
                        reason_or(probe, "verificationReason", "页面验证提示") +
                        "），本次网页通道无法确认开播状态");
    }
    if (is_true(probe, "accessLimited")) {
      return base::fail("抖音页面临时受限（" +
                        reason_or(probe, "restrictionReason", "页面访问限制") +
                        "），当前状态暂时无法确认，将继续值守");
    }
    // Without evidence the page may not be showing the streamer at all; with it, only the live
    // state is missing.
    if (!is_true(probe, "evidence"))
      return base::fail("抖音主页尚未返回完整主播信息，稍后将自动重试");
    return base::fail("抖音主页未返回该主播的明确开播状态，当前状态暂时无法确认，将继续值守");
  }
  const bool live = state == "live";
  std::vector<std::string> pages;
  if (const auto* list = member(probe, "livePages"); list != nullptr && list->is_array()) {
    // Addresses are normalised before they are compared, so two forms that normalise alike count
    // as one page. Entries that are not strings or are refused as room addresses are skipped.
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      auto page = resolve::douyin_live_room_url(entry.get_ref<const std::string&>());
      if (page && std::find(pages.begin(), pages.end(), *page) == pages.end()) {
        pages.push_back(std::move(*page));
      }
    }
  }
  // With no page there is nothing to open, and with two there is no ground for choosing, so a live
  // state alone is not enough. An offline result needs no page.
  if (live && pages.size() != 1) {
    return base::fail(
        "抖音主页已返回开播状态，但直播入口尚未定位，当前状态暂时无法确认，将继续值守");
  }
  const std::string& id = sec->get_ref<const std::string&>();
  model::ResolveResult r;
  r.live = live;
  r.profile_state_confirmed = true;
  r.platform = "douyin";
  if (live) {
    r.live_page_url = pages.front();
    // The script fills this field only when it saw exactly one session id on a live page;
    // otherwise it sends an empty string.
    if (const auto* session = member(probe, "liveSessionId");
        session != nullptr && session->is_string()) {
      const resolve::HelperJson text = session->get<std::string>();
      r.live_session_id = resolve::live_session_key("douyin", &text);
    }
  }
  r.canonical_source = resolve::douyin_url_from_path(id);
  r.account_id = id;
  std::string name(base::text::trim(string_of(probe, "nickname")));
  // A nickname of nothing but whitespace counts as missing and gives way to the trimmed fallback.
  r.room_name = name.empty() ? std::string(base::text::trim(fallback_name)) : std::move(name);
  const std::string avatar = string_of(probe, "avatar");
  // An avatar that does not parse as an address is dropped without failing the result, since it
  // has no part in the live state.
  if (!avatar.empty() && resolve::url::Url::parse(avatar)) r.avatar_url = avatar;
  r.message = live ? "检测到主播开播" : "主播当前未开播";
  return r;
}

// A failed evaluation is treated like an undecided page: its message goes into `latest` and the
// next round tries again. A result or a final message returns at once and leaves `latest` as it
// was.
std::optional<Outcome> douyin_profile_probe(resolve::HiddenWindow& window,
                                            std::string_view fallback_name, std::string& latest,
                                            os::SteadyTime deadline, std::stop_token stop) {
  os::Clock& clock = os::real_clock();
  for (int i = 0; i < kEvaluations; ++i) {
    // Stop is tested before the deadline, so a poll that is both stopped and out of time reports
    // the stop.
    if (stop.stop_requested()) return Outcome(base::fail(std::string(resolve::kProbeStoppedText)));
    if (clock.now() >= deadline) return std::nullopt;
    auto answer = window.evaluate_json(douyin_probe_script());
    if (!answer) {
      latest = answer.error().message;
    } else {
      auto reading = parse_douyin_profile_probe(*answer, fallback_name);
      if (reading) return Outcome(std::move(*reading));
      if (probe_is_final(reading.error().message)) return Outcome(base::fail(reading.error()));
      latest = reading.error().message;
    }
    // No pause follows the last evaluation, as nothing would be read after it.
    if (i + 1 == kEvaluations) break;
    // The pause never runs past the deadline: with 200 ms left it lasts 200 ms, and the next
    // round's check then returns nothing.
    const auto wake = std::min(clock.now() + kPause, deadline);
    if (!clock.sleep_until(stop, wake))
      return Outcome(base::fail(std::string(resolve::kProbeStoppedText)));
  }
  // The last evaluation may itself have used up the time. That counts as a timeout too, so the
  // caller gets nothing here and not a failure.
  if (clock.now() >= deadline) return std::nullopt;
  return Outcome(base::fail(latest));
}

// Answers and cool-downs belong to the route they were obtained over. Settings that differ only in
// outer whitespace are the same route and keep the record. `gate_until` may stay, because without
// a reason the gate is not in force.
void homepage_assist_bind_proxy(HomepageCheckState& state, std::string_view proxy) {
  const std::string_view p = base::text::trim(proxy);
  if (p == state.bound_proxy) return;
  state.entries.clear();
  state.gate_reason.reset();
  state.bound_proxy = std::string(p);
}

// A fresh result comes first, then the room's own cool-down, then the pause for all rooms, so a
// fresh result is still given while that pause lasts. Expired entries stay in the map until the
// next store.
std::optional<Outcome> homepage_assist_cached(const HomepageCheckState& state,
                                              std::string_view address, os::SteadyTime now) {
  if (auto it = state.entries.find(address); it != state.entries.end()) {
    const HomepageCheckEntry& e = it->second;
    if (e.last_result) {
      const auto reuse = e.last_result->live ? kReuseLive : kReuseOffline;
      // The limit itself is already too old: a live result stored at 100 s is reused at 119 s but
      // not at 120 s.
      if (now - e.stored_at < reuse) return Outcome(*e.last_result);
    }
    if (now < e.next_allowed_at) return Outcome(base::fail(cooling_text(e.reason)));
  }
  // Outside the lookup on purpose of its effect: an address with no entry is held back by the
  // pause as well.
  if (state.gate_reason && now < state.gate_until) {
    return Outcome(base::fail(cooling_text(*state.gate_reason)));
  }
  return std::nullopt;
}

void homepage_assist_store(HomepageCheckState& state, std::string_view address, os::SteadyTime now,
                           const Outcome& outcome) {
  // Runs before the lookup, so it may remove this address's own entry. A room last tried 300 s ago
  // or earlier thus starts again with no failures and the shortest back-off.
  std::erase_if(state.entries,
                [&](const auto& item) { return now - item.second.last_attempt_at >= kPurgeAge; });
  auto it = state.entries.find(address);
  if (it == state.entries.end()) {
    // Only a new address can push another out, and the victim is the room tried longest ago. Its
    // failure count and cool-down are lost with it.
    if (state.entries.size() >= kHomepageCheckEntryCap) {
      auto oldest = std::min_element(state.entries.begin(), state.entries.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second.last_attempt_at < b.second.last_attempt_at;
                                     });
      state.entries.erase(oldest);
    }
    HomepageCheckEntry fresh;
    fresh.last_attempt_at = now;
    fresh.next_allowed_at = now;
    it = state.entries.emplace(std::string(address), std::move(fresh)).first;
  }
  HomepageCheckEntry& e = it->second;
  e.last_attempt_at = now;
  // Dropping the old result keeps homepage_assist_cached from answering with a state that the
  // newest attempt could not confirm.
  if (!outcome) {
    e.last_result.reset();
    e.successes = 0;
    if (e.failures < UINT32_MAX) ++e.failures;
    e.reason = outcome.error().message;
    // `failures` is at least 1 here, so the subtraction cannot wrap. The first failure waits 30 s,
    // the second 60 s, the third and later ones 120 s.
    const unsigned shift = std::min<std::uint32_t>(e.failures - 1, 2);
    e.next_allowed_at = now + kBackOffBase * (1u << shift);
    // A throttling message holds back all rooms, and each further one restarts the 30 s from its
    // own time. The failing room's own back-off can outlast this pause.
    if (resolve::mentions_rate_limit(e.reason)) {
      state.gate_until = now + kGatePause;
      state.gate_reason = e.reason;
    }
    return;
  }
  e.last_result = *outcome;
  e.stored_at = now;
  // The count before this outcome tells a first success from a repeated one.
  const std::uint8_t before = e.successes;
  // Stops at 255, since wrapping to 0 would make a long row of successes look like a first one.
  if (e.successes < 255) ++e.successes;
  // A live result or a second success in a row clears the failures. A first offline result after
  // failures does not: with 2 failures it is reused for 8 s, then the recovering text is given
  // until 30 s. If the next attempt fails, the count becomes 3 and the wait 120 s.
  if (before > 0 || outcome->live) {
    e.failures = 0;
    e.reason.clear();
    e.next_allowed_at = now;
  } else if (e.failures > 0) {
    e.reason = std::string(kRecoveringText);
    e.next_allowed_at = now + kRecoveringWait;
  }
}

// The local static is created on the first call, and the language makes that creation thread-safe.
// Holding the mutex across a whole check or store keeps entries and gate consistent.
SharedHomepageCheckState& homepage_check_state() {
  static SharedHomepageCheckState shared;
  return shared;
}

}  // namespace plumacast::sites::douyin
