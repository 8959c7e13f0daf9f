#include "linkscout/streams/yy.hpp"

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"

namespace linkscout::streams {

namespace {

class Yy final : public PlatformResolver {
 public:
  Yy() : PlatformResolver("yy") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    const http::Deadline deadline(timeout);
    auto sid = room_address::yy_room(address);
    if (!sid) return plumacast::base::fail(sid.error());
    http::Request request;
    request.address = "https://" + std::string(plumacast::resolve::hosts::kYyWebSite) +
                      "/api/liveInfoDetail/" + *sid + "/" + *sid + "/0";
    request.timeout = timeout;
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* code = reply::member(*reply, "resultCode");
    if (code == nullptr || !code->is_number_integer())
      return plumacast::base::fail(std::string(http::kUnreadable));
    if (code->get<std::int64_t>() != 0) {
      if (reply::text(*reply, "resultMsg").find("不存在") != std::string::npos) {
        return plumacast::base::fail(std::string(http::kRoomUnknown));
      }
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const Value* data = reply::object(*reply, "data");
    const Value* status = data != nullptr ? reply::member(*data, "liveStatus") : nullptr;
    if (status == nullptr || !status->is_number_integer() || status->get<std::int64_t>() < 0 ||
        status->get<std::int64_t>() > 1) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const bool live = status->get<std::int64_t>() == 1;
    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*data, "name");
    out["title"] = reply::text(*data, "title");
    out["live_url"] = "https://" + std::string(plumacast::resolve::hosts::kYyWebSite) + "/" + *sid;
    if (const std::string uid = reply::id_text(*data, "uid"); !uid.empty()) out["account_id"] = uid;
    if (live) {
      if (const std::string id = reply::id_text(*data, "liveId"); !id.empty()) {
        out["live_session_id"] = "yy:" + id;
      }
      auto lines = stream_lines(*sid, deadline.left());
      if (!lines) return plumacast::base::fail(lines.error());
      Variant v;
      v.quality = "原画";
      v.flv = std::move(*lines);
      out["variants"] = variants_value({v});
    }
    out["data"] = *data;
    return out;
  }

 private:
  static plumacast::base::Result<std::vector<std::string>> stream_lines(const std::string& sid,
                                                                        Timeout timeout) {
    http::Request request;
    request.address = "https://" + std::string(plumacast::resolve::hosts::kYyStreamHost) +
                      "/v3/channel/streams?uid=0&cid=" + sid + "&sid=" + sid + "&appid=0";
    request.timeout = timeout;
    request.headers = {{"Content-Type", "application/json"}};
    request.body =
        R"({"head": {"seq": 1, "appidstr": "0"}, "avp_parameter": {"version": 1, "client_type": 8, "service_type": 0}})";
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* info = reply::object(*reply, "avp_info_res");
    if (info == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));
    std::vector<std::string> lines;
    if (const Value* addresses = reply::object(*info, "stream_line_addr")) {
      for (const auto& [name, line] : addresses->items()) {
        const Value* cdn = reply::object(line, "cdn_info");
        if (cdn == nullptr) continue;
        if (auto address = stream_line(reply::text(*cdn, "url"))) lines.push_back(*address);
      }
    }
    return lines;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_yy_resolver() {
  return std::make_unique<Yy>();
}

}  // namespace linkscout::streams
