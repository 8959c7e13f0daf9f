#include "linkscout/streams/zhihu.hpp"

#include <array>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

class Zhihu final : public PlatformResolver {
 public:
  Zhihu() : PlatformResolver("zhihu") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto id = room_address::zhihu_theater(address);
    if (!id) return plumacast::base::fail(id.error());
    http::Request request;
    request.address =
        "https://" + std::string(plumacast::resolve::hosts::kZhihuApiHost) + "/theaters/" + *id;
    request.timeout = timeout;
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* theater = reply::object(*reply, "theater");
    if (theater == nullptr) {
      const Value* error = reply::object(*reply, "error");
      const Value* code = error != nullptr ? reply::member(*error, "code") : nullptr;
      if (code != nullptr && code->is_number_integer() && code->get<std::int64_t>() == 404) {
        return plumacast::base::fail(std::string(http::kRoomUnknown));
      }
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const Value* drama = reply::object(*theater, "drama");
    const Value* status = drama != nullptr ? reply::member(*drama, "status") : nullptr;
    if (status == nullptr || !status->is_number_integer() || status->get<std::int64_t>() < 0 ||
        status->get<std::int64_t>() > 2) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const bool live = status->get<std::int64_t>() == 1;
    Value out = Value::object();
    out["is_live"] = live;
    out["title"] = reply::text(*theater, "theme");
    out["live_url"] =
        "https://" + std::string(plumacast::resolve::hosts::kZhihuWebSite) + "/theater/" + *id;
    if (const Value* actor = reply::object(*theater, "actor")) {
      out["anchor_name"] = reply::text(*actor, "name");
      if (const std::string uid = reply::id_text(*actor, "id"); !uid.empty())
        out["account_id"] = uid;
    }
    if (live) {
      if (const std::string drama_id = reply::id_text(*drama, "id"); !drama_id.empty()) {
        out["live_session_id"] = "zhihu:" + drama_id;
      }
      out["variants"] = variants_value(variants(*drama));
    }
    if (const Value* actor = reply::object(*theater, "actor")) out["actor"] = *actor;
    return out;
  }

 private:
  static std::vector<Variant> variants(const Value& drama) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLevels = {
        {{"FHD", "蓝光"}, {"HD", "超清"}, {"SD", "高清"}, {"LD", "标清"}}};
    const Value* play = reply::object(drama, "play_info");
    if (play == nullptr) return {};
    const Value empty = Value::object();
    const Value* flv = reply::object(*play, "flv_urls");
    const Value* hls = reply::object(*play, "hls_urls");
    std::vector<Variant> out;
    for (const auto& [key, label] : kLevels) {
      Variant v;
      v.quality = std::string(label);
      if (auto f = stream_line(reply::text(flv != nullptr ? *flv : empty, key)))
        v.flv.push_back(*f);
      if (auto h = stream_line(reply::text(hls != nullptr ? *hls : empty, key)))
        v.hls.push_back(*h);
      if (!v.flv.empty() || !v.hls.empty()) out.push_back(std::move(v));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_zhihu_resolver() {
  return std::make_unique<Zhihu>();
}

}  // namespace linkscout::streams
