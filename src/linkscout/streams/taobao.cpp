#include "linkscout/streams/taobao.hpp"

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::streams {

namespace {

class Taobao final : public PlatformResolver {
 public:
  explicit Taobao(std::optional<std::string> cookies)
      : PlatformResolver("taobao"), cookies_(std::move(cookies)) {}

  Result<Value> web_fetch_raw(std::string_view address, Timeout timeout) override {
    auto id = room_address::taobao_live(address);
    if (!id) return fail(std::string(http::kStreamStep) + "直播间地址无效");
    http::Request request;
    request.address = "https://" + std::string(hosts::kTaobaoApiHost) +
                      "/h5/mtop.mediaplatform.live.livedetail/4.0/?data=" +
                      url::form_encode("{\"liveId\":\"" + *id + "\"}");
    request.timeout = timeout;
    request.cookies = cookies_;
    request.cookie_domains = hosts::kTaobaoCookieDomains;
    return http::json(request);
  }

  Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto reply = web_fetch_raw(address, timeout);
    if (!reply) return fail(reply.error());
    const Value* ret = reply::array(*reply, "ret");
    if (ret == nullptr || ret->empty() || !(*ret)[0].is_string()) {
      return fail(std::string(http::kUnreadable));
    }
    const std::string word = (*ret)[0].get<std::string>();
    if (word.starts_with("FAIL_SYS_USER_VALIDATE")) return fail(std::string(http::kCaptcha));
    if (word.starts_with("FAIL_SYS_SESSION_EXPIRED") || word.starts_with("FAIL_SYS_TOKEN_EMPTY")) {
      return fail(std::string(http::kLoginWall));
    }
    if (!word.starts_with("SUCCESS")) return fail(std::string(http::kUnreadable));
    const Value* data = reply::object(*reply, "data");
    if (data == nullptr) return fail(std::string(http::kUnreadable));
    const std::string status = reply::id_text(*data, "streamStatus");
    if (status != "0" && status != "1") return fail(std::string(http::kUnreadable));
    const bool live = status == "1";
    const std::string id = reply::id_text(*data, "liveId");
    Value out = Value::object();
    out["is_live"] = live;
    out["title"] = reply::text(*data, "title");
    out["live_url"] = "https://" + std::string(hosts::kTaobaoLiveHost) + "/live?liveId=" + id;
    if (live && !id.empty()) out["live_session_id"] = "taobao:" + id;
    if (const Value* caster = reply::object(*data, "broadCaster")) {
      out["anchor_name"] = reply::text(*caster, "accountName");
      if (const std::string uid = reply::id_text(*caster, "accountId"); !uid.empty()) {
        out["account_id"] = uid;
      }
      out["broadCaster"] = *caster;
    }
    if (live) {
      std::vector<Variant> variants;
      if (const Value* list = reply::array(*data, "liveUrlList")) {
        for (const auto& entry : *list) {
          if (!entry.is_object()) continue;
          Variant v;
          v.quality = reply::text(entry, "name");
          if (auto f = stream_line(reply::text(entry, "flvUrl"))) v.flv.push_back(*f);
          if (auto h = stream_line(reply::text(entry, "hlsUrl"))) v.hls.push_back(*h);
          variants.push_back(std::move(v));
        }
      }
      out["variants"] = variants_value(variants);
    }
    return out;
  }

 private:
  std::optional<std::string> cookies_;
};

}  // namespace

std::unique_ptr<Resolver> make_taobao_resolver(std::optional<std::string> cookies) {
  return std::make_unique<Taobao>(std::move(cookies));
}

}  // namespace plumacast::streams
