/*
 * Reads the live state out of an open Kuaishou page by running one script repeatedly until the
 * parser accepts its record. The same loop serves a hidden probe window and a visible login
 * window; a set of rules decides whether the room must match, whether a verification ends the loop
 * and whether it waits after the last attempt. Each failed attempt replaces the error to be
 * reported, so the caller gets the latest one.
 */
#include "plumacast/sites/kuaishou/page_probe.hpp"

#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/kuaishou/readers.hpp"

namespace plumacast::sites::kuaishou {

std::string page_state_script() {
  // Streams come from the h264 entry if it has representations, otherwise from the first element
  // of playUrls; entries whose address does not start with "http" are dropped, and a bitrate that
  // is not a number becomes 0. Only elements with a visible size count towards the verification
  // test, so a captcha container that is present but hidden does not raise it. A missing `living`
  // is sent as null, which keeps "unknown" apart from false.
  return R"JS((function () {
  var state = window.__INITIAL_STATE__ || {};
  var room = state.liveroom || {};
  var play = (room.playList && room.playList[0]) || null;
  var author = play ? play.author : null;
  var stream = play ? play.liveStream : null;
  var list = [];
  try {
    if (stream && stream.playUrls) {
      if (stream.playUrls.h264 && stream.playUrls.h264.adaptationSet &&
          stream.playUrls.h264.adaptationSet.representation) {
        list = stream.playUrls.h264.adaptationSet.representation;
      } else if (stream.playUrls[0] && stream.playUrls[0].adaptationSet &&
                 stream.playUrls[0].adaptationSet.representation) {
        list = stream.playUrls[0].adaptationSet.representation;
      }
    }
  } catch (e) { list = []; }
  var challenge = [];
  var nodes = document.querySelectorAll(
      '[class*="captcha"], [id*="captcha"], [class*="verify"], [role="dialog"]');
  for (var i = 0; i < nodes.length; i++) {
    var r = nodes[i].getBoundingClientRect();
    if (r.width > 0 && r.height > 0) challenge.push(nodes[i].innerText || '');
  }
  var challengeText = challenge.join(' ').slice(0, 800);
  var pattern = /拖动.{0,12}滑块|滑动验证|拼图验证|安全验证|请完成验证|请.{0,10}输入验证码|drag.{0,20}(slider|puzzle)|captcha required|complete.{0,10}captcha|security verification/i;
  var text = function (v) { return v === undefined || v === null ? '' : String(v); };
  var reps = [];
  if (Array.isArray(list)) {
    for (var j = 0; j < list.length; j++) {
      var item = list[j] || {};
      var url = text(item.url);
      if (url.indexOf('http') === 0) {
        reps.push({bitrate: typeof item.bitrate === 'number' ? item.bitrate : 0, url: url});
      }
    }
  }
  return JSON.stringify({
    ready: document.readyState === 'complete',
    host: location.hostname,
    pageUrl: text(location.href),
    verification: pattern.test(challengeText),
    hasState: !!window.__INITIAL_STATE__,
    hasPlay: !!play,
    author: author ? {id: text(author.id), name: text(author.name), avatar: text(author.avatar),
                      living: author.living === undefined ? null : author.living} : null,
    privateLive: !!(stream && stream.privateLive),
    liveSessionId: stream && typeof stream.id === 'string' ? stream.id : '',
    errorType: play && play.errorType ? play.errorType : null,
    poster: stream ? text(stream.poster) : '',
    representations: reps,
    bodyText: document.body ? (document.body.innerText || '').slice(0, 600) : ''
  });
})())JS";
}

// Returns the first record the parser accepts. The evaluator hides the kind of window, and the
// clock is handed in, so the waits follow whatever clock the caller supplies.
base::Result<model::ResolveResult> read_page_state(
    const PageEvaluator& evaluate, const PageLoopRules& rules, std::string_view target,
    std::string_view quality, std::string_view room_name, std::stop_token stop, os::Clock& clock) {
  std::string last_error(rules.first_error);
  const std::string script = page_state_script();
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));
    auto page = evaluate(script);
    if (!page) {
      last_error = page.error().message;
    } else if (rules.require_target &&
               !sites::kuaishou::kuaishou_page_matches_user(*page, target)) {
      last_error = std::string(rules.other_room_text);
    } else {
      auto read = sites::kuaishou::parse_kuaishou_probe(*page, target, quality, room_name);
      if (read) return std::move(*read);
      // With this rule a page that asks for verification ends the loop at once; without it the
      // error is only remembered and the attempts continue.
      if (rules.end_on_manual_verification &&
          resolve::mentions_manual_verification(read.error().message)) {
        return base::fail(read.error());
      }
      last_error = read.error().message;
    }
    // When the rule asks for a wait after the last attempt, the sleep below still runs once more,
    // and a stop arriving during it is reported as stopped instead of as the last error.
    if (attempt == kProbeAttempts && !rules.wait_after_last) break;
    if (!clock.sleep_for(stop, kProbeAttemptWait))
      return base::fail(std::string(resolve::kProbeStoppedText));
  }
  return base::fail(last_error);
}

base::Result<model::ResolveResult> probe_target_page(resolve::HiddenWindow& window,
                                                     bool require_target, std::string_view target,
                                                     std::string_view quality,
                                                     std::string_view room_name,
                                                     std::stop_token stop, os::Clock& clock) {
  // The last two rules are off: a verification does not end the attempts, and the final one
  // returns without a wait. Whether the room must match is left to the caller.
  const PageLoopRules rules{kPageNotReadyText, kOtherRoomText, require_target, false, false};
  // The lambda borrows the window, which is sound because the loop finishes before this call
  // returns.
  return read_page_state([&](std::string_view script) { return window.evaluate_json(script); },
                         rules, target, quality, room_name, std::move(stop), clock);
}

}  // namespace plumacast::sites::kuaishou

namespace plumacast::sites::kuaishou {

// Checks the window the user works in. The target must match here, since the user can navigate
// that window to another room.
base::Result<model::ResolveResult> probe_kuaishou_window(resolve::LoginWindow& window,
                                                         std::string_view target,
                                                         std::stop_token stop, os::Clock& clock) {
  // All three switches are on: match the target, end on a verification, and wait after the last
  // attempt too.
  const sites::kuaishou::PageLoopRules rules{sites::kuaishou::kWindowNotClearText,
                                             sites::kuaishou::kWindowOtherRoomText, true, true,
                                             true};
  // This caller supplies no quality or name, so fixed values are passed to the parser.
  return sites::kuaishou::read_page_state(
      [&](std::string_view script) { return window.evaluate_json(script); }, rules, target, "OD",
      "快手主播", std::move(stop), clock);
}

}  // namespace plumacast::sites::kuaishou
