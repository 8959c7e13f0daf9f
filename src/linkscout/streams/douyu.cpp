#include "linkscout/streams/douyu.hpp"

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"

namespace plumacast::streams {

namespace {

std::string site() {
  return "https://" + std::string(hosts::kDouyuWebSite);
}

std::int64_t integer(const Value& mapping, std::string_view key, std::int64_t fallback) {
  const Value* v = reply::member(mapping, key);
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
}

class Douyu final : public PlatformResolver {
 public:
  Douyu() : PlatformResolver("douyu") {}

  Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    const http::Deadline deadline(timeout);
    auto room = room_address::douyu_room(address);
    if (!room) return fail(room.error());
    http::Request request;
    request.address = site() + "/betard/" + *room;
    request.timeout = timeout;
    auto reply = http::json(request);
    if (!reply) return fail(reply.error());
    const Value* info = reply::object(*reply, "room");
    if (info == nullptr) {
      if (reply::member(*reply, "error") != nullptr) return fail(std::string(http::kRoomUnknown));
      return fail(std::string(http::kUnreadable));
    }
    const std::int64_t show = integer(*info, "show_status", 0);
    if (show != 1 && show != 2) return fail(std::string(http::kUnreadable));
    bool live = show == 1 && integer(*info, "videoLoop", 0) == 0;

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*info, "nickname");
    out["title"] = reply::text(*info, "room_name");
    out["live_url"] = site() + "/" + *room;
    if (const std::string uid = reply::id_text(*info, "owner_uid"); !uid.empty()) {
      out["account_id"] = uid;
    }
    if (live) {
      const std::string start = reply::id_text(*info, "show_time");
      if (!start.empty()) out["live_session_id"] = "douyu:" + *room + ":" + start;
      auto variants = play_variants(*room, deadline.left());
      if (!variants) return fail(variants.error());
      if (variants->empty()) {
        out["is_live"] = false;
        out.erase("live_session_id");
      } else {
        out["variants"] = variants_value(*variants);
      }
    }
    if (const Value* avatar = reply::object(*info, "avatar")) {
      // {"big": …} is a shape the profile lookup does not read.
      if (std::string big = reply::text(*avatar, "big"); !big.empty()) out["avatar"] = big;
    }
    out["room"] = *info;
    return out;
  }

 private:
  // Nothing when the platform says the room is not streaming after all.
  static Result<std::vector<Variant>> play_variants(const std::string& room, Timeout timeout) {
    http::Request request;
    request.address = site() + "/lapi/live/getH5Play/" + room;
    request.timeout = timeout;
    request.body = "rid=" + room + "&rate=0&cdn=";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto reply = http::json(request);
    if (!reply) return fail(reply.error());
    const std::int64_t error = integer(*reply, "error", 1);
    if (error == -5) return std::vector<Variant>{};
    const Value* data = reply::object(*reply, "data");
    if (error != 0 || data == nullptr) return fail(std::string(http::kUnreadable));
    const std::string flv_base = reply::text(*data, "rtmp_url");
    const std::string hls_base = reply::text(*data, "hls_url");
    const auto line = [](const std::string& base, const std::string& tail) {
      if (base.empty() || tail.empty()) return std::optional<std::string>();
      return stream_line(base + "/" + tail);
    };
    const auto variant = [&](const Value& entry, std::string label) {
      Variant v;
      v.quality = std::move(label);
      if (auto f = line(flv_base, reply::text(entry, "rtmp_live"))) v.flv.push_back(*f);
      if (auto h = line(hls_base, reply::text(entry, "hls_live"))) v.hls.push_back(*h);
      return v;
    };
    std::vector<Variant> out;
    if (const Value* rates = reply::array(*data, "multirates"); rates != nullptr) {
      for (const auto& rate : *rates) {
        if (rate.is_object()) out.push_back(variant(rate, reply::text(rate, "name")));
      }
    }
    if (out.empty()) out.push_back(variant(*data, "原画"));
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_douyu_resolver() {
  return std::make_unique<Douyu>();
}

}  // namespace plumacast::streams
