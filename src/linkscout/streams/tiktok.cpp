#include "linkscout/streams/tiktok.hpp"

#include <array>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/page_state.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::streams {

namespace {

constexpr std::string_view kStateMarker = "id=\"SIGI_STATE\"";
constexpr std::array<std::string_view, 5> kLevels = {"origin", "uhd", "hd", "sd", "ld"};

std::string site() {
  return "https://" + std::string(hosts::kTikTokWebSite);
}

Result<std::vector<Variant>> stream_variants(const Value& room) {
  const Value* text = reply::at(room, {"streamData", "pull_data", "stream_data"});
  if (text == nullptr || !text->is_string()) return std::vector<Variant>{};
  auto table = json::parse(text->get_ref<const std::string&>(), json::Repeats::last_wins);
  if (!table || !table->is_object()) return fail(std::string(http::kUnreadable));
  std::vector<Variant> out;
  for (std::string_view level : kLevels) {
    const Value* main = reply::at(*table, {"data", level, "main"});
    if (main == nullptr || !main->is_object()) continue;
    Variant v;
    v.quality = std::string(level);
    if (auto flv = stream_line(reply::text(*main, "flv"))) v.flv.push_back(*flv);
    if (auto hls = stream_line(reply::text(*main, "hls"))) v.hls.push_back(*hls);
    if (!v.flv.empty() || !v.hls.empty()) out.push_back(std::move(v));
  }
  return out;
}

class TikTok final : public PlatformResolver {
 public:
  TikTok() : PlatformResolver("tiktok") {}

  Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto id = room_address::tiktok_user(address);
    if (!id) return fail(id.error());
    const std::string live_url = site() + "/@" + *id + "/live";
    http::Request request;
    request.address = live_url;
    request.timeout = timeout;
    request.headers = {{"Referer", site() + "/"}, {"Accept", "text/html"}};
    auto body = http::text(request);
    if (!body) return fail(body.error());
    auto state = page_state::after(*body, kStateMarker);
    if (!state) return fail(page_state::missing_state_message(*body));
    const Value* live_room = reply::object(*state, "LiveRoom");
    if (live_room == nullptr) return fail(std::string(http::kUnreadable));
    const Value* info = reply::object(*live_room, "liveRoomUserInfo");
    const Value* user = info != nullptr ? reply::object(*info, "user") : nullptr;
    if (user == nullptr) return fail(std::string(http::kRoomUnknown));
    const Value empty = Value::object();
    const Value* room = reply::object(*info, "liveRoom");
    if (room == nullptr) room = &empty;
    auto word = reply::live_word(*room, "status", 2, 4);
    if (!word) return fail(word.error());
    const bool live = *word;

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*user, "nickname");
    out["title"] = reply::text(*room, "title");
    out["live_url"] = live_url;
    if (const std::string rid = reply::id_text(*user, "roomId"); live && !rid.empty()) {
      out["live_session_id"] = "tiktok:" + rid;
    }
    if (const std::string uid = reply::id_text(*user, "id"); !uid.empty()) out["account_id"] = uid;
    if (live) {
      auto variants = stream_variants(*room);
      if (!variants) return fail(variants.error());
      out["variants"] = variants_value(*variants);
    }
    // "avatarLarger" is a key the profile lookup does not know.
    if (std::string avatar = reply::text(*user, "avatarLarger"); !avatar.empty()) {
      out["avatar"] = std::move(avatar);
    }
    out["user"] = *user;
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_tiktok_resolver() {
  return std::make_unique<TikTok>();
}

}  // namespace plumacast::streams
