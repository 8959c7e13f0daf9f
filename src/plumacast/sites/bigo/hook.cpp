/*
 * Catches the BIGO page's own studio-info exchange and turns it into the probe's answer. The
 * injected script wraps XMLHttpRequest and fetch and posts matching exchanges as JSON text.
 * studio_info_hook takes that text, tests its shape, address, method and the room in view, and
 * leaves a result or an outcome in the slot that the probe polls. A message that fails one of
 * these tests changes nothing in the slot, and the probe goes on waiting.
 */
#include "plumacast/sites/bigo/hook.hpp"

#include <nlohmann/json.hpp>

#include "plumacast/resolve/site_links.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/bigo/studio.hpp"

namespace plumacast::sites::bigo {

namespace {

using json = nlohmann::json;
using resolve::BigoOutcome;

constexpr std::string_view kSampleRoom = "sample";

// True when the form body names a siteId at all.
bool has_site_id(std::string_view body) {
  std::size_t start = 0;
  // In a=1&siteId=5 the first field ends at 3, so start becomes 4 and the second field gives the
  // name siteId. A field without an equals sign is taken whole as the name. After the last field
  // start is one past the size, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(start, end - start);
    if (resolve::url::form_decode(field.substr(0, field.find('='))) == "siteId") return true;
    start = end + 1;
  }
  return false;
}

// The pointer leads into the given object and is good only as long as that object lives.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// The flag on the window makes a second run of the script do nothing, so the wrappers do not stack
// and post twice. The page keeps its own promise and reply: the fetch reply is read from a clone,
// because a body can be read only once. A body carried inside a Request object is posted as null,
// and a fetch that fails is posted with status 0.
std::string studio_hook_script() {
  // Relative addresses are made absolute before the comparison; a body that
  // is not text (or is over the cap) is posted as null or empty, and a reply
  // over 1 MiB as null.
  std::string script = R"JS((function () {
  if (window.__plumacastStudioHook) return;
  window.__plumacastStudioHook = true;
  var PREFIX = "@PREFIX@";
  var post = function (m) {
    try { window.webkit.messageHandlers.@CHANNEL@.postMessage(JSON.stringify(m)); } catch (e) {}
  };
  var absolute = function (u) {
    try { return new URL(String(u), location.href).href; } catch (e) { return ""; }
  };
  var bodyText = function (b) {
    if (b === undefined || b === null) return null;
    var s = null;
    if (typeof b === "string") s = b;
    else if (typeof URLSearchParams !== "undefined" && b instanceof URLSearchParams) s = b.toString();
    if (s === null) return null;
    return s.length > @BODYCAP@ ? "" : s;
  };
  var replyText = function (t) {
    return typeof t === "string" && t.length <= 1048576 ? t : null;
  };
  var XHR = window.XMLHttpRequest;
  if (XHR && XHR.prototype) {
    var open = XHR.prototype.open, send = XHR.prototype.send;
    XHR.prototype.open = function (method, u) {
      this.__plumacast = { url: absolute(u), method: String(method).toUpperCase() };
      return open.apply(this, arguments);
    };
    XHR.prototype.send = function (b) {
      var r = this.__plumacast;
      if (r && r.url.indexOf(PREFIX) === 0) {
        r.body = bodyText(b);
        var x = this;
        x.addEventListener("loadend", function () {
          var reply = null;
          try {
            if (x.responseType === "" || x.responseType === "text") reply = replyText(x.responseText);
            else if (x.responseType === "json") reply = replyText(JSON.stringify(x.response));
          } catch (e) {}
          post({ url: r.url, method: r.method, body: r.body, status: x.status, reply: reply });
        });
      }
      return send.apply(this, arguments);
    };
  }
  var original = window.fetch;
  if (typeof original === "function") {
    window.fetch = function (input, init) {
      var req = null, u = "", method = "GET", body = null;
      try {
        req = (typeof Request !== "undefined" && input instanceof Request) ? input : null;
        u = absolute(req ? req.url : input);
        method = String((init && init.method) || (req && req.method) || "GET").toUpperCase();
        body = init && ("body" in init) ? bodyText(init.body) : null;
      } catch (e) {}
      var p = original.apply(this, arguments);
      if (u.indexOf(PREFIX) !== 0) return p;
      p.then(function (resp) {
        resp.clone().text().then(function (t) {
          post({ url: u, method: method, body: body, status: resp.status, reply: replyText(t) });
        }, function () {
          post({ url: u, method: method, body: body, status: resp.status, reply: null });
        });
      }, function () {
        post({ url: u, method: method, body: body, status: 0, reply: null });
      });
      return p;
    };
  }
})();)JS";
  // Replaces the first occurrence only, so a mark must stand in the script exactly once; a mark
  // that is not there makes replace throw. The value goes in unescaped, so one placed between
  // quotes must contain no quote or backslash.
  const auto put = [&script](std::string_view mark, const std::string& value) {
    script.replace(script.find(mark), mark.size(), value);
  };
  put("@PREFIX@", studio_info_address());
  put("@CHANNEL@", std::string(kHookChannel));
  put("@BODYCAP@", std::to_string(kMaxRequestBody));
  return script;
}

std::optional<StudioMessage> read_studio_message(std::string_view text) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object and ends at the next test.
  const json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const json* u = member(value, "url");
  const json* method = member(value, "method");
  const json* body = member(value, "body");
  const json* status = member(value, "status");
  const json* reply = member(value, "reply");
  // Body and reply may be null but must be present: null says that the script could not read them,
  // while a missing key means the message is not of this form.
  if (!u || !u->is_string() || !method || !method->is_string() || !status ||
      !status->is_number_integer() || !body || !(body->is_string() || body->is_null()) || !reply ||
      !(reply->is_string() || reply->is_null())) {
    return std::nullopt;
  }
  const auto code = status->get<std::int64_t>();
  // Zero is allowed because the script posts it for a request that got no response.
  if (code < 0 || code > 999) return std::nullopt;
  StudioMessage m;
  m.url = u->get<std::string>();
  m.method = method->get<std::string>();
  if (body->is_string()) m.body = body->get<std::string>();
  m.status = static_cast<long>(code);
  if (reply->is_string()) m.reply = reply->get<std::string>();
  return m;
}

// None means that the body is unknown. A body over the cap comes back empty, just as the script
// posts it.
std::optional<std::string> read_request_body(const StudioMessage& message) {
  if (!message.body) return std::nullopt;
  if (message.body->size() > kMaxRequestBody) return std::string();
  return *message.body;
}

void read_studio_info_reply(resolve::ResolveCacheSlot& slot, const StudioMessage& message,
                            bool verified) {
  // A reply that is null or too long stays unconfirmed, and that is what goes to the slot.
  resolve::CachedOutcome outcome = BigoOutcome::unconfirmed;
  if (message.reply && message.reply->size() <= bigo::kMaxReplyBytes) {
    auto parsed = bigo::parse_studio_info(*message.reply, slot.room_id);
    if (auto* r = std::get_if<model::ResolveResult>(&parsed)) {
      outcome = std::move(*r);
    } else {
      outcome = std::get<BigoOutcome>(parsed);
    }
  }
  // A refusal can end in a hold of up to 30 minutes, so it counts only when the request body was
  // shown to name this room. Unverified results and other codes still go through.
  if (!verified) {
    if (auto* code = std::get_if<BigoOutcome>(&outcome);
        code && (*code == BigoOutcome::login_required || *code == BigoOutcome::restricted ||
                 *code == BigoOutcome::verification_required)) {
      return;
    }
  }
  resolve::cache_resolve_result(slot, std::move(outcome));
}

void studio_info_hook(resolve::ResolveCacheSlot& slot, std::string_view text,
                      std::string_view page_uri) {
  auto message = read_studio_message(text);
  if (!message) return;
  const std::string prefix = studio_info_address();
  if (message->url.size() < prefix.size() || !message->url.starts_with(prefix)) return;
  // Address and method alone first, with a body that is surely right.
  const std::string sample_body = "siteId=" + std::string(kSampleRoom);
  if (!is_studio_info_request(message->url, message->method, sample_body, kSampleRoom)) return;
  // The answer counts only while the view shows this room's page.
  const auto page_room = resolve::bigo::room_id_from_url(page_uri);
  if (!page_room || *page_room != slot.room_id) return;
  const auto body = read_request_body(*message);
  // Three cases follow. A body naming this room is verified; one naming another room is dropped
  // below; one that is unknown, empty or without a siteId goes on unverified, and only a reply
  // with status 200 can then still count.
  const bool verified =
      body && is_studio_info_request(message->url, message->method, *body, slot.room_id);
  // A request about another room is none of this probe's business.
  if (body && !verified && has_site_id(*body)) return;
  if (message->status == 200) {
    read_studio_info_reply(slot, *message, verified);
    return;
  }
  // A bare error status does not say which room it was for, so without a verified body it is
  // dropped.
  if (!verified) return;
  // Kept for statuses not listed below, such as 500 or the script's 0.
  BigoOutcome code = BigoOutcome::connection_failed;
  if (message->status == 401) code = BigoOutcome::login_required;
  if (message->status == 403) code = BigoOutcome::verification_required;
  if (message->status == 429) code = BigoOutcome::rate_limited;
  resolve::cache_resolve_result(slot, code);
}

}  // namespace plumacast::sites::bigo
