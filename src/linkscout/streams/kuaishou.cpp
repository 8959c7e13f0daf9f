#include "linkscout/streams/kuaishou.hpp"

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/page_state.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

std::string kuaishou_site() {
  return "https://" + std::string(plumacast::resolve::hosts::kKuaishouLiveSite);
}

std::vector<Variant> representations(const Value& stream) {
  const Value* list = reply::at(stream, {"playUrls", "h264", "adaptationSet", "representation"});
  return list != nullptr ? representation_variants(*list) : std::vector<Variant>{};
}

class Kuaishou final : public PlatformResolver {
 public:
  explicit Kuaishou(std::optional<std::string> cookies)
      : PlatformResolver("kuaishou"), cookies_(std::move(cookies)) {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto id = room_address::kuaishou_principal(address);
    if (!id) return plumacast::base::fail(id.error());
    http::Request request;
    request.address = kuaishou_site() + "/u/" + *id;
    request.timeout = timeout;
    request.headers = {{"Referer", kuaishou_site() + "/"}, {"Accept", "text/html"}};
    request.cookies = cookies_;
    request.cookie_domains = kCookieDomains;
    auto state = page_state::fetch(request, "window.__INITIAL_STATE__");
    if (!state) return plumacast::base::fail(state.error());
    const Value* list = reply::at(*state, {"liveroom", "playList"});
    if (list == nullptr || !list->is_array() || list->empty() || !list->front().is_object()) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const Value& entry = list->front();
    if (const Value* error = reply::object(entry, "errorType")) {
      const std::string title = reply::text(*error, "title");
      if (!title.empty()) return plumacast::base::fail(reply::refusal_message(title));
    }
    const Value* living = reply::member(entry, "isLiving");
    if (living == nullptr || !living->is_boolean())
      return plumacast::base::fail(std::string(http::kUnreadable));
    const bool live = living->get<bool>();
    const Value empty = Value::object();
    const Value* stream = reply::object(entry, "liveStream");
    if (stream == nullptr) stream = &empty;
    const Value* author = reply::member(entry, "author");

    Value out = Value::object();
    out["is_live"] = live;
    if (author != nullptr && author->is_object()) out["anchor_name"] = reply::text(*author, "name");
    out["title"] = reply::text(*stream, "caption");
    out["live_url"] = kuaishou_site() + "/u/" + *id;
    if (const std::string sid = reply::id_text(*stream, "id"); live && !sid.empty()) {
      out["live_session_id"] = "kuaishou:" + sid;
    }
    if (author != nullptr && author->is_object()) {
      if (const std::string uid = reply::id_text(*author, "id"); !uid.empty()) {
        out["account_id"] = uid;
      }
    }
    if (live) out["variants"] = variants_value(representations(*stream));
    if (author != nullptr && !author->is_null()) out["author"] = *author;
    return out;
  }

 private:
  static constexpr std::array<std::string_view, 1> kCookieDomains = {
      plumacast::resolve::hosts::kKuaishouDomain};
  std::optional<std::string> cookies_;
};

}  // namespace

std::unique_ptr<Resolver> make_kuaishou_resolver(std::optional<std::string> cookies) {
  return std::make_unique<Kuaishou>(std::move(cookies));
}

}  // namespace linkscout::streams
