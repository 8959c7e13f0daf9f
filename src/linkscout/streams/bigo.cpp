/*
 * Resolves a BIGO room with a single form request and turns the reply into a JSON record. The
 * checks run from the outside in: the status code, the presence of data, whether the data is about
 * the requested room, and then the live flag. This order matters because an offline answer is
 * accepted only after the reply has been matched to the room. Stream lines are added for live
 * rooms only.
 */
#include "linkscout/streams/bigo.hpp"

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

// Keeps no state, and passes the caller's timeout on whole because there is just one request to
// spend it on.
class Bigo final : public PlatformResolver {
 public:
  Bigo() : PlatformResolver("bigo") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto id = room_address::bigo_room(address);
    if (!id) return plumacast::base::fail(id.error());
    http::Request request;
    request.address = "https://" + std::string(plumacast::resolve::hosts::kBigoApiHost) +
                      "/official_website/studio/getInternalStudioInfo";
    request.timeout = timeout;
    request.body = "siteId=" + *id + "&verify=";
    request.headers = {
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept", "application/json"},
        {"Referer", "https://" + std::string(plumacast::resolve::hosts::kBigoWebSite) + "/"}};
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* code = reply::member(*reply, "code");
    // A missing code or one of another type says nothing about the room, so it is reported as
    // unreadable, apart from the refusal below that carries the site's message.
    if (code == nullptr || !code->is_number_integer())
      return plumacast::base::fail(std::string(http::kUnreadable));
    if (code->get<std::int64_t>() != 0) {
      return plumacast::base::fail(reply::refusal_message(reply::text(*reply, "msg")));
    }
    const Value* data = reply::member(*reply, "data");
    // Empty values of either container type mean an unknown room. They are tested before the type
    // check below, which would otherwise report [] as unreadable.
    if (data == nullptr || data->is_null() || (data->is_object() && data->empty()) ||
        (data->is_array() && data->empty())) {
      return plumacast::base::fail(std::string(http::kRoomUnknown));
    }
    if (!data->is_object()) return plumacast::base::fail(std::string(http::kUnreadable));
    // Only a reply about this very room may call it offline: the room is
    // named by its site id or its BIGO id, in the room's own spelling
    // (the site takes an id in any case).
    const std::string site_id = reply::id_text(*data, "siteId");
    const std::string bigo_id = reply::id_text(*data, "clientBigoId");
    // Keeps a lowercased copy of the requested id and lowercases each candidate the same way, so
    // "AbC" and "abc" name the same room.
    const auto names_room =
        [asked = plumacast::resolve::text::ascii_lower(*id)](const std::string& given) {
          return plumacast::resolve::text::ascii_lower(given) == asked;
        };
    // One matching id is enough. For a request for "abc", siteId "x" with clientBigoId "ABC"
    // passes, and siteId "x" with no clientBigoId is rejected. A reply with neither id passes here
    // and is left to the offline check further down.
    if ((!site_id.empty() || !bigo_id.empty()) && !names_room(site_id) && !names_room(bigo_id)) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    auto word = reply::live_word(*data, "alive", 1, 0);
    if (!word) return plumacast::base::fail(word.error());
    const bool live = *word;
    // A site id that names no room still gets a data record, with neither
    // a room id nor a BIGO id.
    if (!live && bigo_id.empty() && reply::id_text(*data, "roomId").empty()) {
      return plumacast::base::fail(std::string(http::kRoomUnknown));
    }

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*data, "nick_name");
    out["title"] = reply::text(*data, "roomTopic");
    out["live_url"] = "https://" + std::string(plumacast::resolve::hosts::kBigoWebSite) + "/" + *id;
    // An offline room gets no session id even when the reply has a sid. For a live one, sid 42
    // becomes "bigo:42".
    if (const std::string sid = reply::id_text(*data, "sid"); live && !sid.empty()) {
      out["live_session_id"] = "bigo:" + sid;
    }
    if (const std::string uid = reply::id_text(*data, "uid"); !uid.empty()) {
      out["account_id"] = uid;
    }
    // A live record gets one variant whether or not the reply holds a usable HLS line, and an
    // offline record has no "variants" key at all.
    if (live) {
      Variant v;
      v.quality = "原画";
      if (auto hls = stream_line(reply::text(*data, "hls_src"))) v.hls.push_back(*hls);
      out["variants"] = variants_value({v});
    }
    // The key is left out when there is no image, so its presence means there is an avatar
    // address.
    if (std::string image = reply::text(*data, "image"); !image.empty()) {
      out["avatar"] = std::move(image);
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_bigo_resolver() {
  return std::make_unique<Bigo>();
}

}  // namespace linkscout::streams
