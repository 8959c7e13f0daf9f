/*
 * Fetches a Taobao Live room's detail through a signed call and maps the reply to stream data.
 * web_fetch_raw signs with the token in cookies_, and on a token refusal stores the cookies the
 * reply sets and calls once more; web_fetch builds on it, has the shared reader check the reply,
 * then fills in the fields stream_step reads. A fetch may change cookies_, and the change is kept,
 * so a later fetch on the same object starts with the newer token.
 */
#include "linkscout/streams/taobao.hpp"

#include <algorithm>
#include <chrono>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/taobao_web.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

constexpr std::string_view kAppKey = "12574478";
constexpr std::string_view kApi = "mtop.mediaplatform.live.livedetail";
constexpr std::string_view kTokenCookie = "_m_h5_tk";
constexpr std::string_view kTokenCheckCookie = "_m_h5_tk_enc";

std::string signed_address(std::string_view cookies, const std::string& data) {
  const std::string token = http::cookie_value(cookies, kTokenCookie).value_or("");
  const std::string t = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // The signature covers the same t and data that go into the query, so changing either after this
  // point breaks it; data is hashed raw and form-encoded afterwards. The token "abc_170" signs as
  // "abc", and one without "_" is used whole because substr takes npos as the full length.
  const std::string sign = plumacast::resolve::text::md5_hex(
      token.substr(0, token.find('_')) + "&" + t + "&" + std::string(kAppKey) + "&" + data);
  return "https://" + std::string(plumacast::resolve::hosts::kTaobaoApiHost) + "/h5/" +
         std::string(kApi) + "/4.0/?jsv=2.3.16&appKey=" + std::string(kAppKey) + "&t=" + t +
         "&sign=" + sign + "&api=" + std::string(kApi) +
         "&v=4.0&type=originaljson&dataType=json&data=" +
         plumacast::resolve::url::form_encode(data);
}

std::string live_page(const std::string& id) {
  return "https://" + std::string(plumacast::resolve::hosts::kTaobaoLiveHost) +
         "/live?liveId=" + id;
}

// The headers of the live page's own call: those lib-mtop sets on its
// request, and the page as Referer and Origin, as the browser sends them
// for a call across hosts.
Headers page_call_headers(const std::string& id) {
  return {{"Accept", "application/json"},
          {"Content-Type", "application/x-www-form-urlencoded"},
          {"Origin", "https://" + std::string(plumacast::resolve::hosts::kTaobaoLiveHost)},
          {"Referer", live_page(id)}};
}

bool token_refused(const Value& reply) {
  const Value* ret = reply::array(reply, "ret");
  if (ret == nullptr) return false;
  for (const auto& word : *ret) {
    if (!word.is_string()) continue;
    const auto& text = word.get_ref<const std::string&>();
    // A substring test, since the word may stand inside a longer text. Respelling the second word
    // would end the retry for that answer.
    if (text.find("TOKEN_EMPTY") != std::string::npos ||
        text.find("TOKEN_EXOIRED") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string failure_text(plumacast::resolve::taobao_web::FailureCategory category) {
  using plumacast::resolve::taobao_web::FailureCategory;
  if (category == FailureCategory::verification) return std::string(http::kCaptcha);
  // A token problem still present after the retry is reported as a need to log in.
  if (category == FailureCategory::login || category == FailureCategory::session_token) {
    return std::string(http::kLoginWall);
  }
  return std::string(http::kUnreadable);
}

class Taobao final : public PlatformResolver {
 public:
  explicit Taobao(std::optional<std::string> cookies)
      : PlatformResolver("taobao"), cookies_(cookies.value_or("")) {}

  plumacast::base::Result<Value> web_fetch_raw(std::string_view address, Timeout timeout) override {
    auto id = room_address::taobao_live(address);
    if (!id) return plumacast::base::fail(std::string(http::kStreamStep) + "直播间地址无效");
    // One deadline spans both calls, so the retry gets just the time the first left over.
    const http::Deadline deadline(timeout);
    const std::string data = "{\"liveId\":\"" + *id + "\"}";
    // Ends after two passes at most: the second returns whatever it got, even another refusal.
    for (int call = 0;; ++call) {
      http::Request request;
      // Built afresh in each pass, as the time stamp and the token may have changed.
      request.address = signed_address(cookies_, data);
      request.timeout = deadline.left();
      if (!cookies_.empty()) request.cookies = cookies_;
      request.cookie_domains = plumacast::resolve::hosts::kTaobaoCookieDomains;
      request.headers = page_call_headers(*id);
      auto page = http::page(request);
      if (!page) return plumacast::base::fail(page.error());
      auto reply =
          plumacast::base::json::parse(page->body, plumacast::base::json::Repeats::last_wins);
      if (!reply) return plumacast::base::fail(std::string(http::kUnreadable));
      if (call > 0 || !token_refused(*reply)) return std::move(*reply);
      const auto token = http::set_cookie(*page, kTokenCookie);
      const auto check = http::set_cookie(*page, kTokenCheckCookie);
      // Without a usable pair a retry would be signed no better, so the refusal itself is returned
      // and web_fetch can name its cause.
      if (!token || token->empty() || !check) return std::move(*reply);
      // Both cookies go in together, because the next pass reads the token from cookies_ and sends
      // the pair.
      cookies_ = http::with_cookie(http::with_cookie(cookies_, kTokenCookie, *token),
                                   kTokenCheckCookie, *check);
    }
  }

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto reply = web_fetch_raw(address, timeout);
    if (!reply) return plumacast::base::fail(reply.error());
    // Dereferenced unchecked because web_fetch_raw has already failed on an address without an id.
    const std::string id = *room_address::taobao_live(address);
    auto observation = plumacast::resolve::taobao_web::read_detail_reply(reply->dump(), id);
    if (!observation) return plumacast::base::fail(failure_text(observation.error()));
    const Value& data = (*reply)["data"];
    // A status other than "1" is offline, which also leaves out the session id and the variants.
    const bool live = (*observation)["streamStatus"] == "1";
    Value out = Value::object();
    out["is_live"] = live;
    out["title"] = reply::text(data, "title");
    out["live_url"] = live_page(id);
    if (live) out["live_session_id"] = "taobao:" + id;
    // With no name the key stays absent, and stream_step writes an empty one.
    if (const auto name = plumacast::resolve::taobao_web::account_name(data))
      out["anchor_name"] = *name;
    if (const Value* caster = reply::object(data, "broadCaster")) {
      if (const std::string uid = reply::id_text(*caster, "accountId"); !uid.empty()) {
        out["account_id"] = uid;
      }
      out["broadCaster"] = *caster;
    }
    if (live) out["variants"] = variants_value(ranked_variants((*observation)["liveUrlList"]));
    return out;
  }

 private:
  // One variant per entry, best definition first (entries of one rank in
  // the reply's order).
  static std::vector<Variant> ranked_variants(const Value& entries) {
    std::vector<std::pair<std::int32_t, Variant>> ranked;
    for (const auto& entry : entries) {
      Variant v;
      v.quality = reply::text(entry, "definition");
      if (v.quality.empty()) v.quality = reply::text(entry, "newDefinition");
      if (auto f = stream_line(reply::text(entry, "flvUrl"))) v.flv.push_back(*f);
      if (auto h = stream_line(reply::text(entry, "hlsUrl"))) v.hls.push_back(*h);
      // An entry without a usable line is dropped, so it cannot take up a position that
      // stream_step would pick.
      if (v.flv.empty() && v.hls.empty()) continue;
      ranked.emplace_back(plumacast::resolve::taobao_web::entry_rank(entry), std::move(v));
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Variant> out;
    for (auto& [rank, v] : ranked) out.push_back(std::move(v));
    return out;
  }

  std::string cookies_;  // the user's, then with the page token the site set
};

}  // namespace

// Absent cookies become empty text, so the first call is signed with an empty token and sends no
// cookies.
std::unique_ptr<Resolver> make_taobao_resolver(std::optional<std::string> cookies) {
  return std::make_unique<Taobao>(std::move(cookies));
}

}  // namespace linkscout::streams
