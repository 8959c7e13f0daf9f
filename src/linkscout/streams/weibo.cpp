#include "linkscout/streams/weibo.hpp"

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::streams {

namespace {

class Weibo final : public PlatformResolver {
 public:
  Weibo() : PlatformResolver("weibo") {}

  Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto id = room_address::weibo_live(address);
    if (!id) return fail(std::string(http::kStreamStep) + "直播间地址无效");
    http::Request request;
    request.address = "https://" + std::string(hosts::kWeiboWebSite) +
                      "/l/!/2/wblive/room/show_pc_live.json?live_id=" + *id;
    request.timeout = timeout;
    auto reply = http::json(request);
    if (!reply) return fail(reply.error());
    const Value* code = reply::member(*reply, "code");
    if (code == nullptr || !code->is_number_integer()) return fail(std::string(http::kUnreadable));
    if (code->get<std::int64_t>() != 100000) {
      if (reply::text(*reply, "msg").find("不存在") != std::string::npos) {
        return fail(std::string(http::kRoomUnknown));
      }
      return fail(std::string(http::kUnreadable));
    }
    const Value* data = reply::object(*reply, "data");
    const Value* status = data != nullptr ? reply::member(*data, "status") : nullptr;
    if (status == nullptr || !status->is_number_integer()) {
      return fail(std::string(http::kUnreadable));
    }
    const std::int64_t s = status->get<std::int64_t>();
    if (s != 0 && s != 1 && s != 3) return fail(std::string(http::kUnreadable));
    const bool live = s == 1;
    Value out = Value::object();
    out["is_live"] = live;
    out["title"] = reply::text(*data, "title");
    out["live_url"] = "https://" + std::string(hosts::kWeiboWebSite) + "/l/wblive/p/show/" + *id;
    if (live) {
      out["live_session_id"] = "weibo:" + *id;
      Variant v;
      v.quality = "原画";
      if (auto flv = stream_line(reply::text(*data, "live_origin_flv_url"))) v.flv.push_back(*flv);
      if (auto hls = stream_line(reply::text(*data, "live_origin_hls_url"))) v.hls.push_back(*hls);
      out["variants"] = variants_value({v});
    }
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

}  // namespace plumacast::streams
