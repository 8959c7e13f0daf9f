/*
 * Loads a live room in a hidden window, waits for the page's detail reply and turns it into a live
 * decision or a failure category. run_page_operation starts a detached worker and polls for its
 * result, a session change or a stop. The worker installs the traffic hooks, navigates, then polls
 * the observer and the page's state, asking the page's own SDK for the detail when no reply has
 * come. Replies reach the observer through read_detail_body, whether the engine or the injected
 * hook script reports them. The hooks must be in place before navigation, or early requests would
 * go unrecorded.
 */
#include "plumacast/sites/taobao/page.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "plumacast/base/json.hpp"
#include "plumacast/os/lent_clock.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::sites::taobao {

namespace {

using namespace std::chrono_literals;

// Asks the page's SDK for the room detail and reports only whether a request was made; the answer
// itself arrives through the traffic hooks. The marker on window holds the operation, so repeated
// polls send one request per operation. It is set before the call, so a call that throws is not
// repeated, whereas a missing SDK leaves it unset and the next poll tries again.
constexpr std::string_view kDetailRequestScript = R"JS((() => {
  const key = Symbol.for("revuzoz-recorder.taobao.detail-request");
  const operation = __OPERATION__;
  if (window[key] === operation) return JSON.stringify({requested: true});
  const sdk = window.lib && window.lib.mtop;
  if (!sdk || typeof sdk.request !== "function") return JSON.stringify({requested: false});
  window[key] = operation;
  try {
    const sent = sdk.request({
      api: "mtop.roomstudio.live.detail.get", v: "1.0", appKey: "71920463", type: "GET",
      dataType: "jsonp", timeout: 10000,
      data: {liveId: __LIVE_ID__, productType: "live", liveSource: "source_pc_live",
             entryLiveSource: "source_pc_live", useLiveFandom: false}
    });
    if (sent && typeof sent.catch === "function") sent.catch(() => {});
  } catch (e) {}
  return JSON.stringify({requested: true});
})())JS";

// Reports three flags about the page. The verification words are looked for only inside visible
// challenge-like elements, at most 20 of them with 500 characters each, so the same words
// elsewhere in the page do not count. A visible password field means login even away from the
// login hosts.
constexpr std::string_view kPageStateScript = R"JS((() => {
  const visible = (e) => e.getClientRects().length > 0;
  const challenge = '[role="dialog"], [id*="captcha"], [class*="captcha"], [id*="baxia"], ' +
      '[class*="baxia"], [id^="nc_"], [class*="nc-container"]';
  const shown = Array.from(document.querySelectorAll(challenge)).filter(visible).slice(0, 20);
  const text = shown.map((e) => String(e.innerText || "").slice(0, 500)).join(" ");
  const host = location.hostname;
  const password = Array.from(document.querySelectorAll('input[type="password"]')).some(visible);
  return JSON.stringify({
    loaded: document.readyState === "complete",
    verification: /请.*验证|安全验证|拖动滑块|向右滑动|完成拼图|滑块验证/.test(text),
    login: host === "__LOGIN_HOST__" || host === "__TMALL_LOGIN_HOST__" || password
  });
})())JS";

// fetch and XHR replies cannot be read through the engine; this reports
// those of the detail requests, capped, to the hook-only handler.
constexpr std::string_view kDetailHookScript = R"JS((() => {
  const hooks = window.webkit && window.webkit.messageHandlers;
  const handler = hooks && hooks["__HANDLER__"];
  if (!handler) return;
  const cap = 2097152;
  const watched = (href) => {
    try {
      const u = new URL(href);
      return u.protocol === "https:" && u.hostname === "__API_HOST__" && u.port === "" &&
          (u.pathname.startsWith("__PREFIX_A__") || u.pathname.startsWith("__PREFIX_B__"));
    } catch (e) { return false; }
  };
  const absolute = (u) => { try { return new URL(u, location.href).href; } catch (e) { return ""; } };
  const report = (url, status, body) => {
    if (typeof body !== "string" || body.length > cap) body = null;
    try { handler.postMessage(JSON.stringify({url: url, status: status, body: body})); } catch (e) {}
  };
  const fetch = window.fetch;
  if (typeof fetch === "function") {
    window.fetch = function (input, init) {
      const url = absolute(typeof input === "string" ? input : (input && input.url) || String(input));
      const answer = fetch.apply(this, arguments);
      if (watched(url)) {
        answer.then((r) => r.clone().text().then((t) => report(url, r.status, t),
                                                  () => report(url, r.status, null)),
                    () => {});
      }
      return answer;
    };
  }
  const open = XMLHttpRequest.prototype.open;
  const send = XMLHttpRequest.prototype.send;
  const urls = new WeakMap();
  XMLHttpRequest.prototype.open = function (method, url) {
    urls.set(this, absolute(url));
    return open.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    const url = urls.get(this) || "";
    if (watched(url)) {
      this.addEventListener("loadend", () => {
        let text = null;
        try {
          if (this.responseType === "" || this.responseType === "text") text = this.responseText;
        } catch (e) {}
        report(url, this.status, text);
      });
    }
    return send.apply(this, arguments);
  };
})();)JS";

// Atomic because windows may be set up on several worker threads, each needing a handler name of
// its own.
std::atomic<std::uint64_t> g_handler_serial{0};

std::string page_state_text() {
  std::string script(kPageStateScript);
  // The order of the two replacements does not matter: the second placeholder has a single
  // underscore before LOGIN, so it does not contain the first.
  script = resolve::text::replace_all(script, "__LOGIN_HOST__", resolve::hosts::kTaobaoLoginHost);
  return resolve::text::replace_all(script, "__TMALL_LOGIN_HOST__",
                                    resolve::hosts::kTmallLoginHost);
}

std::string hook_script_for(std::string_view handler) {
  // The placeholders stand inside JavaScript string quotes and are filled in without escaping, so
  // the values must hold no quotes or backslashes.
  std::string script(kDetailHookScript);
  script = resolve::text::replace_all(script, "__HANDLER__", handler);
  script = resolve::text::replace_all(script, "__API_HOST__", resolve::hosts::kTaobaoApiHost);
  script = resolve::text::replace_all(script, "__PREFIX_A__", kLiveDetailPrefix);
  return resolve::text::replace_all(script, "__PREFIX_B__", kRoomDetailPrefix);
}

// A hook message: {"url": text, "status": integer, "body": text or null}.
void read_hook_message(TaobaoPageObserver& observer, std::string_view message) {
  // The extra 64 KiB leaves room for the URL, the status and JSON escapes around a body of the
  // largest size. A longer message is dropped before parsing, and its request stays pending.
  if (message.size() > resolve::taobao_web::kMaxReplyBytes + 65536) return;
  auto parsed = base::json::parse(message);
  if (!parsed || !parsed->is_object()) return;
  const auto url = parsed->find("url");
  const auto status = parsed->find("status");
  const auto body = parsed->find("body");
  // The types are checked before the values are read, because the get calls below would throw on a
  // mismatch.
  if (url == parsed->end() || !url->is_string() || status == parsed->end() ||
      !status->is_number_integer() || body == parsed->end() ||
      !(body->is_string() || body->is_null())) {
    return;
  }
  std::optional<std::string> text;
  // A null body stays an empty optional. With status 200, read_detail_body then leaves the request
  // pending.
  if (body->is_string()) text = body->get<std::string>();
  read_detail_body(observer, url->get<std::string>(), status->get<int>(), text);
}

// These categories end the worker's wait at once. Other failures are only remembered, since a
// later reply in the same operation may still succeed.
bool is_verification_like(FailureCategory c) {
  return c == FailureCategory::rate_limited || c == FailureCategory::verification ||
         c == FailureCategory::login || c == FailureCategory::forbidden;
}

}  // namespace

// Returns the template with __LIVE_ID__ and __OPERATION__ still in it; detail_request_for gives
// the text to run.
std::string_view detail_request_script() {
  return kDetailRequestScript;
}
// Unlike its two neighbours, this returns text whose placeholders are already filled in.
std::string page_state_script() {
  return page_state_text();
}
std::string_view detail_hook_script() {
  return kDetailHookScript;
}

std::string detail_request_for(std::string_view live_id, std::uint64_t operation) {
  std::string script(kDetailRequestScript);
  // Dumping as JSON adds the quotes and escapes, so the value becomes a JavaScript string literal.
  // Operation 3 is inserted as "3" with its quotes, and the script's === compares strings.
  script = resolve::text::replace_all(script, "__LIVE_ID__",
                                      resolve::taobao_web::Json(std::string(live_id)).dump());
  return resolve::text::replace_all(script, "__OPERATION__",
                                    resolve::taobao_web::Json(std::to_string(operation)).dump());
}

void read_detail_body(TaobaoPageObserver& observer, std::string_view uri, int status,
                      const std::optional<std::string>& body) {
  // The engine reports fetch and XHR replies with an empty body, or with
  // none when their data is already gone; their text comes from the hook,
  // so such a report leaves the request pending. Taking it as the page's
  // unreadable answer would drop the hook's copy of that same reply and
  // leave the check to the program's own request.
  if (status == 200 && (!body || body->empty())) return;
  // Taking the entry settles the request: when both the engine and the hook report a reply, the
  // first usable one counts and the other finds nothing pending.
  const auto operation = take_pending_request(observer, uri);
  if (!operation) return;
  // Stands for the statuses not handled below, such as 500, or the 0 that XHR gives when the
  // connection failed.
  resolve::taobao_web::Decided<resolve::taobao_web::Json> outcome =
      std::unexpected(FailureCategory::network);
  if (status == 200) {
    outcome = body ? resolve::taobao_web::parse_detail_reply(*body, observer.live_id)
                   : std::unexpected(FailureCategory::parse);
  } else if (status == 401 || status == 403) {
    outcome = std::unexpected(FailureCategory::forbidden);
  } else if (status == 429) {
    outcome = std::unexpected(FailureCategory::rate_limited);
  }
  store_result(observer, *operation, std::move(outcome));
}

base::Status install_page_hooks(resolve::HiddenWindow& window, const ObserverRef& observer) {
  resolve::PageTrafficHooks hooks;
  // Each callback captures the shared pointer by value, so the observer lives as long as the
  // window keeps the hooks.
  hooks.navigation_started = [observer] { begin_operation(*observer); };
  hooks.request = [observer](std::string_view uri) {
    note_detail_request(*observer, uri);
    // Locked only after note_detail_request has returned: that function takes the same mutex,
    // which is not recursive, so locking earlier would deadlock.
    std::lock_guard lock(observer->mutex);
    return observer->pending.contains(uri);
  };
  hooks.reply = [observer](std::string_view uri, int status, std::optional<std::string> body) {
    read_detail_body(*observer, uri, status, body);
  };
  hooks.body_cap = resolve::taobao_web::kMaxReplyBytes;
  // The name must be settled before the script is built, because the script looks up its handler
  // by exactly this name. The first one is "taobaoDetail1".
  hooks.hook_channel.name = "taobaoDetail" + std::to_string(++g_handler_serial);
  hooks.hook_script = hook_script_for(hooks.hook_channel.name);
  hooks.hook_channel.receive = [observer](std::string_view message, std::string_view) {
    read_hook_message(*observer, message);
  };
  return window.install_traffic_hooks(std::move(hooks));
}

namespace {

// The page's reply for the current operation, or the category the wait
// ended with.
using MainOutcome = std::variant<TakenResult, FailureCategory>;

// Everything the worker needs, held as copies or shared pointers, because the thread may still run
// after run_page_operation has returned and its arguments are gone.
struct MainBranch {
  resolve::HiddenWindowRef window;
  ObserverRef observer;
  std::string room_address;
  std::shared_ptr<os::Clock> clock;
  PageTimings timings;
  std::stop_token stop;

  // False means the wait was cut short or a stop was requested; run then ends.
  bool pause(os::Duration d) const {
    return clock->sleep_until(stop, os::deadline_after(clock->now(), d)) && !stop.stop_requested();
  }
  // Compares canonical forms, so room_address must itself be canonical. Otherwise no page would
  // count as the room and the caught replies would never be read.
  bool is_room_page(const std::string& uri) const {
    return !uri.empty() && resolve::taobao_web::canonical_live_url(uri) == room_address;
  }

  MainOutcome run() const {
    if (!install_page_hooks(*window, observer)) return FailureCategory::component_missing;
    const auto address = resolve::url::Url::parse(room_address);
    if (!address) return FailureCategory::parse;
    if (!window->navigate(address->serialize(), timings.navigation_timeout)) {
      return FailureCategory::network;
    }
    const std::string page_state = page_state_text();
    // Set after the navigation, so the time spent loading does not use up the time for polling.
    const os::SteadyTime deadline = os::deadline_after(clock->now(), timings.deadline);
    // The answer when the deadline passes without any reply.
    FailureCategory last = FailureCategory::parse;
    while (clock->now() < deadline) {
      // Both callers of request_stop return right away, so nobody reads the category given for a
      // stop.
      if (stop.stop_requested()) return FailureCategory::component_missing;
      // A reply is looked at only while the window shows the room, not after a redirect to a login
      // or other page.
      if (is_room_page(window->current_uri())) {
        if (auto taken = take_result(*observer)) {
          if (taken->outcome) return std::move(*taken);
          if (is_verification_like(taken->outcome.error())) return taken->outcome.error();
          last = taken->outcome.error();
        }
      }
      // A script that fails or gives no object just skips this round's page checks; polling goes
      // on.
      if (auto state = window->evaluate_json(page_state); state && state->is_object()) {
        const auto flag = [&](const char* key) {
          // A missing or non-boolean field counts as false.
          const auto it = state->find(key);
          return it != state->end() && it->is_boolean() && it->get<bool>();
        };
        // Tested before login, so a page that shows both is reported as a verification.
        if (flag("verification")) return FailureCategory::verification;
        if (flag("login")) return FailureCategory::login;
        // Gives the page time to send its own request first. The time counts from the latest
        // navigation, so a reload starts this wait again.
        if (flag("loaded") && since_operation_start(*observer) > timings.sdk_request_after) {
          const std::string uri = window->current_uri();
          if (uri.empty()) return FailureCategory::network;
          // Runs on every later poll too; the marker in the script keeps it to one request per
          // operation. Its result is ignored because the reply comes through the hooks.
          if (is_room_page(uri)) {
            (void)window->evaluate_json(
                detail_request_for(observer->live_id, current_operation(*observer)));
          }
        }
      }
      if (!pause(timings.page_poll)) return FailureCategory::component_missing;
    }
    return last;
  }
};

}  // namespace

PageOutcome run_page_operation(const resolve::HiddenWindowRef& window,
                               std::string_view room_address,
                               const std::function<bool()>& session_changed,
                               std::string_view quality, std::string_view default_room_name,
                               std::stop_token stop, os::Clock& clock, const PageTimings& timings) {
  // The worker and the window's hooks may outlast this call; they read the
  // time through a loan that ends when it answers, never through `clock`.
  const auto lent = std::make_shared<os::LentClock>(clock);
  // A destructor ends the loan on each way out, early returns and exceptions included.
  struct GiveBack {
    os::LentClock& lent;
    ~GiveBack() { lent.give_back(); }
  } give_back{*lent};

  // Passing the shared pointer picks the overload that owns its clock, so an observer kept by
  // window hooks never refers to a destroyed one.
  auto made = new_observer(room_address, lent);
  if (!made) return FailureCategory::component_missing;
  const ObserverRef observer = *made;

  // The page work runs on a thread of its own so that a session change is
  // seen within one poll even while a navigation or a script is awaited;
  // the thread holds what it uses and ends at its next step once told.
  struct Shared {
    std::mutex mutex;
    std::optional<MainOutcome> done;
  };
  // Shared with the worker, which may store its outcome after this call has returned.
  auto shared = std::make_shared<Shared>();
  // Separate from the caller's token, so that a session change can stop the worker although the
  // caller asked for no stop.
  std::stop_source inner;
  // Detached because joining would make this call wait for a blocked navigation or script.
  std::thread([shared, branch = MainBranch{window, observer, std::string(room_address), lent,
                                           timings, inner.get_token()}] {
    MainOutcome outcome = branch.run();
    // Taken only after run has finished, so the polling loop is never held up by the page work.
    std::lock_guard lock(shared->mutex);
    shared->done = std::move(outcome);
  }).detach();

  std::optional<MainOutcome> done;
  while (!done) {
    // Checked before the result, so a change seen in this round wins over an outcome that is
    // already there.
    if (session_changed()) {
      inner.request_stop();
      return SessionChanged{};
    }
    if (stop.stop_requested()) {
      inner.request_stop();
      return FailureCategory::component_missing;
    }
    {
      std::lock_guard lock(shared->mutex);
      done = std::move(shared->done);
    }
    // The return value can be ignored: a stop that cuts the sleep short is handled at the top of
    // the loop.
    if (!done) clock.sleep_until(stop, os::deadline_after(clock.now(), timings.session_poll));
  }
  if (auto* category = std::get_if<FailureCategory>(&*done)) return *category;
  // Asked once more because the session may have changed after this round's first look, while the
  // result was being fetched.
  if (session_changed()) return SessionChanged{};
  auto& observed = std::get<TakenResult>(*done);
  // A reply of a page that has since navigated tells nothing of this page.
  if (observed.operation != current_operation(*observer)) return FailureCategory::parse;
  // Dereferencing is valid because run returns a TakenResult only when its outcome holds a value.
  auto decided =
      resolve::taobao_web::decide_live(*observed.outcome, room_address, quality, default_room_name);
  if (!decided) return decided.error();
  return std::move(*decided);
}

}  // namespace plumacast::sites::taobao
