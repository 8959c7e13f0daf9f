/*
 * Fetches a TikTok live room and maps it to stream data. A user address takes up to two requests:
 * the live page, whose embedded state gives the streamer and room id, then the room-info call; a
 * share link already names the room and goes straight to that call. Both paths use add_room, which
 * sets the live word and title and, for a live room, the session id and variants. Variants come
 * from the nested stream table, or from the flat pull addresses when that table yields none.
 */
#include "linkscout/streams/tiktok.hpp"

#include <array>
#include <optional>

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

// The page state's script is named either way.
constexpr std::array<std::string_view, 2> kStateMarkers = {"id=\"SIGI_STATE\"",
                                                           "id=\"sigi-persisted-data\""};
// The order of the table's variants follows this list, and stream_step picks by position, so it
// has to stay best first.
constexpr std::array<std::string_view, 5> kLevels = {"origin", "uhd", "hd", "sd", "ld"};
// The flat table's keys, best first, as the site ranks them beside the
// levels above.
constexpr std::array<std::string_view, 4> kPullKeys = {"FULL_HD1", "HD1", "SD2", "SD1"};

std::string tiktok_site() {
  return "https://" + std::string(plumacast::resolve::hosts::kTikTokWebSite);
}

plumacast::base::Result<std::vector<Variant>> table_variants(const Value& stream_url) {
  const Value* text = reply::at(stream_url, {"live_core_sdk_data", "pull_data", "stream_data"});
  if (text == nullptr || !text->is_string()) return std::vector<Variant>{};
  // stream_data is JSON held as text inside the JSON reply, hence the second parse. Text that is
  // there but unreadable fails the fetch and does not fall back to the flat addresses, as an
  // absent table does.
  auto table = plumacast::base::json::parse(text->get_ref<const std::string&>(),
                                            plumacast::base::json::Repeats::last_wins);
  if (!table || !table->is_object()) return plumacast::base::fail(std::string(http::kUnreadable));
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

std::vector<Variant> pull_variants(const Value& stream_url) {
  std::vector<Variant> out;
  if (auto hls = stream_line(reply::text(stream_url, "hls_pull_url"))) {
    // The single HLS address becomes a variant of its own ahead of the FLV ones. With it, HD1 and
    // SD1 present the list is origin, HD1, SD1, so "od" picks HLS and "uhd" picks HD1.
    out.push_back({"origin", {}, {*hls}});
  }
  if (const Value* flv = reply::object(stream_url, "flv_pull_url")) {
    for (std::string_view key : kPullKeys) {
      if (auto line = stream_line(reply::text(*flv, key))) {
        out.push_back({std::string(key), {*line}, {}});
      }
    }
  }
  return out;
}

// The room-info call's "data" for a room.
plumacast::base::Result<Value> room_info(const std::string& room_id, const std::string& referer,
                                         Timeout timeout) {
  http::Request request;
  request.address = "https://" + std::string(plumacast::resolve::hosts::kTikTokLiveApiHost) +
                    "/webcast/room/info/?aid=1988&room_id=" + room_id;
  request.timeout = timeout;
  request.headers = {{"Referer", referer}, {"Accept", "application/json"}};
  auto reply = http::json(request);
  if (!reply) return plumacast::base::fail(reply.error());
  const Value* data = reply->is_object() ? reply::object(*reply, "data") : nullptr;
  if (data == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));
  // Returned as a copy, since data points into the local reply.
  return *data;
}

// The room's live word, title and, when live, its session and variants.
plumacast::base::Status add_room(Value& out, const Value& data, const std::string& room_id) {
  auto word = reply::live_word(data, "status", 2, 4);
  if (!word) return plumacast::base::fail(word.error());
  const bool live = *word;
  out["is_live"] = live;
  out["title"] = reply::text(data, "title");
  // An ended room needs no stream data, so what the reply says about streams is not looked at.
  if (!live) return {};
  out["live_session_id"] = "tiktok:" + room_id;
  // Declared at this level because stream_url may point at it until the variants are read. A live
  // room without stream data thus ends up live with an empty list.
  const Value empty = Value::object();
  const Value* stream_url = reply::object(data, "stream_url");
  if (stream_url == nullptr) stream_url = &empty;
  auto variants = table_variants(*stream_url);
  if (!variants) return plumacast::base::fail(variants.error());
  out["variants"] = variants_value(variants->empty() ? pull_variants(*stream_url) : *variants);
  return {};
}

class TikTok final : public PlatformResolver {
 public:
  TikTok() : PlatformResolver("tiktok") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    // Shared by the page request and the room-info call, so the second gets what the first left of
    // the caller's timeout.
    const http::Deadline deadline(timeout);
    if (auto room = room_address::tiktok_share_room(address)) return shared_room(*room, deadline);
    auto id = room_address::tiktok_user(address);
    if (!id) return plumacast::base::fail(id.error());
    const std::string live_url = tiktok_site() + "/@" + *id + "/live";
    http::Request request;
    request.address = live_url;
    request.timeout = deadline.left();
    request.headers = {{"Referer", tiktok_site() + "/"}, {"Accept", "text/html"}};
    auto body = http::text(request);
    if (!body) return plumacast::base::fail(body.error());
    std::optional<Value> state;
    for (std::string_view marker : kStateMarkers) {
      // The first marker that gives a state wins; the second is tried just when the first gave
      // none.
      if (!state) state = page_state::after(*body, marker);
    }
    if (!state) return plumacast::base::fail(page_state::missing_state_message(*body));
    const Value* live_room = reply::object(*state, "LiveRoom");
    if (live_room == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));
    const Value* info = reply::object(*live_room, "liveRoomUserInfo");
    const Value* user = info != nullptr ? reply::object(*info, "user") : nullptr;
    // A state without LiveRoom counts as unreadable, while one that has it but no user means the
    // room is unknown.
    if (user == nullptr) return plumacast::base::fail(std::string(http::kRoomUnknown));

    Value out = Value::object();
    out["anchor_name"] = reply::text(*user, "nickname");
    // Gives the title a value for the return without a room; add_room overwrites it otherwise.
    out["title"] = "";
    out["live_url"] = live_url;
    if (const std::string uid = reply::id_text(*user, "id"); !uid.empty()) out["account_id"] = uid;
    // "avatarLarger" is a key the profile lookup does not know.
    if (std::string avatar = reply::text(*user, "avatarLarger"); !avatar.empty()) {
      out["avatar"] = std::move(avatar);
    }
    out["user"] = *user;
    const std::string room_id = reply::id_text(*user, "roomId");
    // A user without a room id is offline, a normal result that needs no second request.
    if (room_id.empty()) {
      out["is_live"] = false;
      return out;
    }
    // The id is put into the query of the room-info address as it stands, so its form is checked
    // before the call.
    if (!plumacast::resolve::text::is_id_text(room_id, 1, 32))
      return plumacast::base::fail(std::string(http::kUnreadable));
    auto data = room_info(room_id, live_url, deadline.left());
    if (!data) return plumacast::base::fail(data.error());
    if (auto added = add_room(out, *data, room_id); !added)
      return plumacast::base::fail(added.error());
    return out;
  }

 private:
  // A share link's room: its streamer is the room's owner. Such a room
  // ends with its broadcast; the streamer's next one has another id.
  static plumacast::base::Result<Value> shared_room(const std::string& room_id,
                                                    const http::Deadline& deadline) {
    auto data = room_info(room_id, tiktok_site() + "/", deadline.left());
    if (!data) return plumacast::base::fail(data.error());
    const Value* owner = reply::object(*data, "owner");
    const std::string unique_id = owner != nullptr ? reply::text(*owner, "display_id") : "";
    Value out = Value::object();
    out["anchor_name"] = owner != nullptr ? reply::text(*owner, "nickname") : std::string();
    // display_id becomes part of an address, so it must pass the id check; otherwise, and without
    // an owner, the share address of this room is used.
    out["live_url"] = plumacast::resolve::text::is_id_text(unique_id, 1, 64)
                          ? tiktok_site() + "/@" + unique_id + "/live"
                          : "https://" + std::string(plumacast::resolve::hosts::kTikTokMobileSite) +
                                "/share/live/" + room_id;
    if (owner != nullptr) {
      // id_str is preferred, with id as the fallback; with neither, account_id stays absent.
      if (const std::string uid = reply::id_text(*owner, "id_str"); !uid.empty()) {
        out["account_id"] = uid;
      } else if (const std::string id = reply::id_text(*owner, "id"); !id.empty()) {
        out["account_id"] = id;
      }
    }
    if (auto added = add_room(out, *data, room_id); !added)
      return plumacast::base::fail(added.error());
    return out;
  }
};

}  // namespace

// The resolver keeps no state of its own between fetches.
std::unique_ptr<Resolver> make_tiktok_resolver() {
  return std::make_unique<TikTok>();
}

}  // namespace linkscout::streams
