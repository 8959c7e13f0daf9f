/*
 * Turns an AcFun room address into a JSON record of the room by three requests that must run in
 * this order. The user record comes first, then a visitor login whose id and token the play
 * request carries. That last reply decides whether the room is live and, if so, holds the stream
 * list as JSON inside a string, which is parsed a second time. The requests share one deadline,
 * and the first failure ends the fetch with its own message, so no partial record is returned.
 */
#include "linkscout/streams/acfun.hpp"

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

constexpr std::int64_t kNotLive = 380023;
// The web player's device id; the interface wants one, any will do.
constexpr std::string_view kDevice = "web_linkscout";

std::string acfun_site() {
  return "https://" + std::string(plumacast::resolve::hosts::kAcfunLiveSite);
}

// Reads "result" as a status code, giving the fallback when it is absent or not an integer.
// Callers pass -1, so {"result": "0"}, with the number as text, yields -1 and is treated as an
// unreadable reply rather than as success.
std::int64_t result_of(const Value& reply, std::int64_t fallback) {
  const Value* v = reply::member(reply, "result");
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
}

// Holds no state between calls: the visitor id and token are obtained anew for each fetch and
// dropped when it ends.
class Acfun final : public PlatformResolver {
 public:
  Acfun() : PlatformResolver("acfun") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    // Started before the address is parsed. Each request gets what is left of the timeout, so a
    // slow user lookup shortens the time for the login and the play request.
    const http::Deadline deadline(timeout);
    auto id = room_address::acfun_author(address);
    if (!id) return plumacast::base::fail(id.error());
    const Headers headers = {{"Referer", acfun_site() + "/"}};

    http::Request info;
    info.address = acfun_site() + "/rest/pc-direct/user/userInfo?userId=" + *id;
    info.timeout = deadline.left();
    info.headers = headers;
    auto user = http::json(info);
    if (!user) return plumacast::base::fail(user.error());
    // Here -1 means that no usable code was found, so it gets the unreadable message. Other
    // non-zero codes are refusals by the site, explained from its own error text.
    if (const std::int64_t r = result_of(*user, -1); r != 0) {
      return plumacast::base::fail(r == -1
                                       ? std::string(http::kUnreadable)
                                       : reply::refusal_message(reply::text(*user, "error_msg")));
    }
    const Value* profile = reply::object(*user, "profile");
    if (profile == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));

    http::Request login;
    login.address = "https://" + std::string(plumacast::resolve::hosts::kAcfunVisitorHost) +
                    "/rest/app/visitor/login";
    login.timeout = deadline.left();
    login.body = "sid=acfun.api.visitor";
    // Takes the Referer by position, so it has to stay the first entry of the earlier list. The
    // play request reuses this pair because it too sends a form body.
    login.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, headers.front()};
    auto visitor = http::json(login);
    if (!visitor) return plumacast::base::fail(visitor.error());
    const std::string visitor_id = reply::id_text(*visitor, "userId");
    const std::string token = reply::text(*visitor, "acfun.api.visitor_st");
    // A zero result alone is not enough: the next address needs both the visitor id and the token,
    // so a reply lacking either stops here.
    if (result_of(*visitor, -1) != 0 || visitor_id.empty() || token.empty()) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }

    http::Request play;
    play.address = "https://" + std::string(plumacast::resolve::hosts::kAcfunLiveApiHost) +
                   "/rest/zt/live/web/startPlay?subBiz=mainApp&kpn=ACFUN_APP&kpf=PC_WEB&userId=" +
                   plumacast::resolve::url::form_encode(visitor_id) +
                   "&did=" + std::string(kDevice) +
                   "&acfun.api.visitor_st=" + plumacast::resolve::url::form_encode(token);
    play.timeout = deadline.left();
    play.body = "authorId=" + *id + "&pullStreamType=FLV";
    play.headers = login.headers;
    auto started = http::json(play);
    if (!started) return plumacast::base::fail(started.error());
    const std::int64_t r = result_of(*started, -1);
    if (r == -1) return plumacast::base::fail(std::string(http::kUnreadable));
    // Unlike the two earlier replies, success is 1 here, and the not-live code is an ordinary
    // answer that still produces a record.
    if (r != 1 && r != kNotLive) {
      return plumacast::base::fail(reply::refusal_message(reply::text(*started, "error_msg")));
    }
    const bool live = r == 1;
    const Value empty = Value::object();
    const Value* data = reply::object(*started, "data");
    // A live room without data cannot be described and fails. An offline one continues with the
    // empty mapping, which is declared outside this block so that the pointer stays valid for the
    // reads below.
    if (data == nullptr) {
      if (live) return plumacast::base::fail(std::string(http::kUnreadable));
      data = &empty;
    }

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*profile, "name");
    out["title"] = reply::text(*data, "caption");
    out["live_url"] = acfun_site() + "/live/" + *id;
    // The session id exists only for a live room with a broadcast id. The prefix marks the
    // platform: a liveId of "abc" becomes "acfun:abc".
    if (const std::string lid = reply::id_text(*data, "liveId"); live && !lid.empty()) {
      out["live_session_id"] = "acfun:" + lid;
    }
    out["account_id"] = *id;
    if (live) {
      auto variants = play_variants(*data);
      if (!variants) return plumacast::base::fail(variants.error());
      out["variants"] = variants_value(*variants);
    }
    out["profile"] = *profile;
    return out;
  }

 private:
  // Digs the stream list out of the JSON text. Empty text, or no first manifest with a
  // representation list, gives no variants and the room still counts as live, while text that does
  // not parse fails the whole fetch. Entries after the first manifest are not read.
  static plumacast::base::Result<std::vector<Variant>> play_variants(const Value& data) {
    const std::string text = reply::text(data, "videoPlayRes");
    if (text.empty()) return std::vector<Variant>{};
    auto res = plumacast::base::json::parse(text, plumacast::base::json::Repeats::last_wins);
    if (!res) return plumacast::base::fail(std::string(http::kUnreadable));
    const Value* manifests = reply::array(*res, "liveAdaptiveManifest");
    if (manifests == nullptr || manifests->empty()) return std::vector<Variant>{};
    const Value* list = reply::at(manifests->front(), {"adaptationSet", "representation"});
    return list != nullptr ? representation_variants(*list) : std::vector<Variant>{};
  }
};

}  // namespace

std::unique_ptr<Resolver> make_acfun_resolver() {
  return std::make_unique<Acfun>();
}

}  // namespace linkscout::streams
