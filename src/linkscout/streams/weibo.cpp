/*
 * Asks weibo.com for a live room's state and turns the reply into a Value with the live flag,
 * title, owner and, when live, a single stream variant. web_fetch hands the room id to room_reply,
 * which makes the room call and looks at where it ended up: on the passport host, visitor_cookies
 * obtains cookies and the call is made once more; otherwise the body is the answer. The first
 * passport step yields the id that the second needs, so their order is fixed. The cookies are not
 * kept, so a later fetch may take the same detour.
 */
#include "linkscout/streams/weibo.hpp"

#include <random>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/set_cookies.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/jsonp.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

// Set together with the visitor cookies on the repeated room call; the first call carries neither.
constexpr std::string_view kCookieDomains[] = {plumacast::resolve::hosts::kWeiboSiteDomain};

std::string passport() {
  return "https://" + std::string(plumacast::resolve::hosts::kWeiboPassportHost);
}

// The visitor cookies passport.weibo.com issues; `referer` is the passport
// address the site sent the caller to.
plumacast::base::Result<std::string> visitor_cookies(const std::string& referer, Timeout timeout) {
  // Both passport requests draw on one budget, the second getting what the first left over.
  const http::Deadline deadline(timeout);
  const std::string print =
      R"({"os":"1","browser":"Chrome120,0,0,0","fonts":"undefined","screenInfo":"1920*1080*24","plugins":""})";
  http::Request gen;
  gen.address = passport() + "/visitor/genvisitor";
  gen.timeout = timeout;
  gen.headers = {{"Referer", referer}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // The print is JSON, so it is form-encoded to remain one field of the form body.
  gen.body = "cb=gen_callback&fp=" + plumacast::resolve::url::form_encode(print);
  auto body = http::text(gen);
  if (!body) return plumacast::base::fail(body.error());
  const auto payload = plumacast::resolve::jsonp_payload(*body);
  // A body without a callback wrapper and one whose payload does not parse both leave reply empty;
  // the empty tid that follows turns either into the same unreadable error.
  std::optional<Value> reply;
  if (payload) {
    if (auto parsed =
            plumacast::base::json::parse(*payload, plumacast::base::json::Repeats::last_wins))
      reply = std::move(*parsed);
  }
  const Value* data = reply && reply->is_object() ? reply::object(*reply, "data") : nullptr;
  const std::string tid = data != nullptr ? reply::text(*data, "tid") : std::string();
  // A non-empty tid also proves that data is not null, which the two lookups below rely on.
  if (tid.empty()) return plumacast::base::fail(std::string(http::kUnreadable));
  const Value* fresh = reply::member(*data, "new_tid");
  const Value* confidence = reply::member(*data, "confidence");
  std::int64_t c = confidence != nullptr && confidence->is_number_integer()
                       ? confidence->get<std::int64_t>()
                       : 100;
  // An out-of-range value falls back to 100, as a missing one does. The bound also protects the
  // padding below: with 1000, 3 - digits.size() would wrap round as an unsigned number and ask for
  // a huge run of zeros.
  if (c < 0 || c > 999) c = 100;
  std::string digits = std::to_string(c);
  // Pads on the left to three digits: 7 becomes "007", 42 becomes "042" and 100 stays as it is.
  digits.insert(0, 3 - digits.size(), '0');
  static thread_local std::mt19937 random{std::random_device{}()};

  http::Request incarnate;
  // w is 3 only when new_tid is the boolean true; a missing one, false or the text "true" gives 2.
  // The random number is appended unpadded, so 42 is sent as 0.42, and the result stays below 1
  // whatever is drawn.
  incarnate.address =
      passport() + "/visitor/visitor?a=incarnate&t=" + plumacast::resolve::url::form_encode(tid) +
      "&w=" + (fresh != nullptr && fresh->is_boolean() && fresh->get<bool>() ? "3" : "2") +
      "&c=" + digits + "&gc=&cb=cross_domain&from=weibo&_rand=0." +
      std::to_string(random() % 1000000000);
  incarnate.timeout = deadline.left();
  incarnate.headers = {{"Referer", referer}};
  // Fetched as a page, not as text, because the cookies come with the response; its body is not
  // read.
  auto page = http::page(incarnate);
  if (!page) return plumacast::base::fail(page.error());
  std::string cookies = http::cookies_set_by(*page);
  // Without cookies the repeated room call would be no different from the first, so the visitor
  // step fails here.
  if (cookies.empty()) return plumacast::base::fail(std::string(http::kUnreadable));
  return cookies;
}

// The room call's reply, through the visitor step when the site asks for it.
plumacast::base::Result<Value> room_reply(const std::string& id, Timeout timeout) {
  const http::Deadline deadline(timeout);
  // Kept for both tries: the second reuses the address and the Referer, and changes only the
  // cookies, their domains and the timeout.
  http::Request request;
  request.address = "https://" + std::string(plumacast::resolve::hosts::kWeiboWebSite) +
                    "/l/!/2/wblive/room/show_pc_live.json?live_id=" + id;
  request.timeout = timeout;
  request.headers = {
      {"Referer", "https://" + std::string(plumacast::resolve::hosts::kWeiboWebSite) + "/"}};
  auto first = http::page(request);
  if (!first) return plumacast::base::fail(first.error());
  auto landed = plumacast::resolve::url::Url::parse(first->final_url);
  // The host of the final address, after redirects, decides whether the visitor step is needed. A
  // final address that does not parse counts as no redirect, and the body then has to hold up as
  // JSON.
  if (!landed || landed->host_or_empty() != plumacast::resolve::hosts::kWeiboPassportHost) {
    auto reply =
        plumacast::base::json::parse(first->body, plumacast::base::json::Repeats::last_wins);
    if (!reply) return plumacast::base::fail(std::string(http::kUnreadable));
    return std::move(*reply);
  }
  auto cookies = visitor_cookies(first->final_url, deadline.left());
  if (!cookies) return plumacast::base::fail(cookies.error());
  request.cookies = std::move(*cookies);
  request.cookie_domains = kCookieDomains;
  request.timeout = deadline.left();
  // The repeat happens once and its reply is returned without another look at the final host, so
  // the two sites cannot keep the fetch going in circles.
  return http::json(request);
}

class Weibo final : public PlatformResolver {
 public:
  Weibo() : PlatformResolver("weibo") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto id = room_address::weibo_live(address);
    // The address parser's own error is replaced by this message, which says that the room address
    // is invalid.
    if (!id) return plumacast::base::fail(std::string(http::kStreamStep) + "直播间地址无效");
    auto reply = room_reply(*id, timeout);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* code = reply::member(*reply, "code");
    // The type is tested before the number is taken out, so a code sent as text is an unreadable
    // reply.
    if (code == nullptr || !code->is_number_integer())
      return plumacast::base::fail(std::string(http::kUnreadable));
    if (code->get<std::int64_t>() != 100000) {
      // The text searched for means "does not exist"; it is all that separates an unknown room
      // from other refusals.
      if (reply::text(*reply, "msg").find("不存在") != std::string::npos) {
        return plumacast::base::fail(std::string(http::kRoomUnknown));
      }
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const Value* data = reply::object(*reply, "data");
    const Value* status = data != nullptr ? reply::member(*data, "status") : nullptr;
    // Missing data leaves status null as well, so one test covers both, and past it data is known
    // to be set.
    if (status == nullptr || !status->is_number_integer()) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const std::int64_t s = status->get<std::int64_t>();
    // 0 and 3 both come out as offline below; a 2, for instance, is refused instead of being
    // counted as either.
    if (s != 0 && s != 1 && s != 3) return plumacast::base::fail(std::string(http::kUnreadable));
    const bool live = s == 1;
    Value out = Value::object();
    out["is_live"] = live;
    out["title"] = reply::text(*data, "title");
    out["live_url"] = "https://" + std::string(plumacast::resolve::hosts::kWeiboWebSite) +
                      "/l/wblive/p/show/" + *id;
    if (live) {
      // Built from the room id in the address, so repeated fetches of one room give the same
      // session id.
      out["live_session_id"] = "weibo:" + *id;
      // FLV and HLS share one variant of one quality. An address that stream_line does not accept
      // leaves its list empty without failing the fetch.
      Variant v;
      v.quality = "原画";
      if (auto flv = stream_line(reply::text(*data, "live_origin_flv_url"))) v.flv.push_back(*flv);
      if (auto hls = stream_line(reply::text(*data, "live_origin_hls_url"))) v.hls.push_back(*hls);
      out["variants"] = variants_value({v});
    }
    // A reply without user_info still reports the room, only with no anchor_name, account_id or
    // user_info entry.
    if (const Value* user = reply::object(*data, "user_info")) {
      if (const std::string uid = reply::id_text(*user, "id"); !uid.empty())
        out["account_id"] = uid;
      out["anchor_name"] = reply::text(*user, "name");
      out["user_info"] = *user;
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_weibo_resolver() {
  return std::make_unique<Weibo>();
}

}  // namespace linkscout::streams
