/*
 * Turns a Twitch channel address into a Value with the live state, names and stream variants.
 * web_fetch reads the login, asks the GQL endpoint for the user, and for a live channel goes on to
 * access_token, whose signature and token text playlist_address builds into the playlist request.
 * The order is fixed: the playlist needs the token, and an offline channel stops after the first
 * call. No result is kept between fetches; the calls share one deadline, and a failing call ends
 * the fetch with an error.
 */
#include "linkscout/streams/twitch.hpp"

#include <random>

#include "linkscout/streams/hls_playlist.hpp"
#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

// A variant is named by its video group's NAME, else its IVS-NAME, else its
// STABLE-VARIANT-ID; the audio-only variant is no recording.
std::string variant_name(std::string_view stream_inf, const std::string& media) {
  // The first non-empty source wins, with the VIDEO group id as the last resort. An empty media,
  // no IVS-NAME and a STABLE-VARIANT-ID of "720p60" give "720p60", and VIDEO is not read. The
  // audio_only test comes after the chain so that it catches the name whichever source it came
  // from.
  std::string name = media;
  if (name.empty()) name = hls::attribute(stream_inf, "IVS-NAME");
  if (name.empty()) name = hls::attribute(stream_inf, "STABLE-VARIANT-ID");
  if (name.empty()) name = hls::attribute(stream_inf, "VIDEO");
  return name == "audio_only" ? std::string() : name;
}

// The web player's public client id and the access-token query's hash.
constexpr std::string_view kClientId = "kimne78kx3ncx6brgo4mv6wki5h1ko";
constexpr std::string_view kAccessTokenHash =
    "ed230aa1e33e07eebb8928504583da78a5173989fadfb1ac94be06a04f3cdbe9";

// Twitch refuses the playback token to a Chrome browser's User-Agent; every
// call goes out with the Firefox one the public project found it accepts.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:153.0) Gecko/20100101 Firefox/153.0";
// The token and the playlist are asked for as the embedded player does.
constexpr std::string_view kPlayerSite = "https://player.twitch.tv";

Headers player_headers() {
  return {{"User-Agent", std::string(kUserAgent)},
          {"Referer", std::string(kPlayerSite)},
          {"Origin", std::string(kPlayerSite)}};
}

// Both GQL calls go through here, so neither can leave off the Client-ID. No check of the reply's
// content is made: judging "errors" or a null member is left to the caller.
plumacast::base::Result<Value> gql(const Value& body, Headers headers, Timeout timeout) {
  http::Request request;
  request.address = "https://" + std::string(plumacast::resolve::hosts::kTwitchGqlHost) + "/gql";
  request.timeout = timeout;
  request.body = body.dump();
  request.headers = {{"Client-ID", std::string(kClientId)}, {"Content-Type", "application/json"}};
  // The caller's headers follow the two fixed ones; neither caller passes a Client-ID or
  // Content-Type, so no name is listed twice.
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  return http::json(request);
}

// The signature and the token text of a live channel's playback.
plumacast::base::Result<std::pair<std::string, std::string>> access_token(const std::string& login,
                                                                          Timeout timeout) {
  // A persisted query sends no query text: the hash stands for it, so the operation name, the hash
  // and the variables have to stay matched.
  Value body = Value::object();
  body["operationName"] = "PlaybackAccessToken";
  body["extensions"] = {{"persistedQuery", {{"version", 1}, {"sha256Hash", kAccessTokenHash}}}};
  body["variables"] = {{"isLive", true}, {"login", login},        {"isVod", false},
                       {"vodID", ""},    {"playerType", "embed"}, {"platform", "site"}};
  auto reply = gql(body, player_headers(), timeout);
  if (!reply) return plumacast::base::fail(reply.error());
  const Value* token = reply::at(*reply, {"data", "streamPlaybackAccessToken"});
  if (token == nullptr || !token->is_object()) {
    // The refusal text comes from the first entry of "errors", or from the top-level "message"
    // when that array is absent, empty or does not begin with an object.
    const Value* errors = reply::array(*reply, "errors");
    const std::string message = errors != nullptr && !errors->empty() && (*errors)[0].is_object()
                                    ? reply::text((*errors)[0], "message")
                                    : reply::text(*reply, "message");
    // The web player then proves itself with a client-integrity token,
    // which only Twitch's own script in a browser can make.
    if (plumacast::resolve::text::ascii_lower(message).find("integrity") != std::string::npos) {
      return plumacast::base::fail(std::string(http::kCaptcha));
    }
    return plumacast::base::fail(reply::refusal_message(message));
  }
  const std::string signature = reply::text(*token, "signature");
  const std::string value = reply::text(*token, "value");
  // The playlist request carries both values, so a half-filled token is refused here instead of
  // being sent on.
  if (signature.empty() || value.empty())
    return plumacast::base::fail(std::string(http::kUnreadable));
  // Signature first, token text second: both are strings, so swapping them would still compile
  // while playlist_address put each into the other's parameter.
  return std::pair{signature, value};
}

std::string playlist_address(const std::string& login, const std::string& signature,
                             const std::string& token) {
  // One generator per thread, seeded on the first call there, so concurrent fetches share no
  // random state and need no lock. The p value drawn from it lies between 0 and 999998.
  static thread_local std::mt19937 random{std::random_device{}()};
  // The token is JSON text, whose quotes, braces and any ampersand would break up the query if it
  // were not form-encoded.
  return "https://" + std::string(plumacast::resolve::hosts::kTwitchPlaylistHost) +
         "/api/v2/channel/hls/" + login +
         ".m3u8?platform=web&p=" + std::to_string(random() % 999999) +
         "&allow_source=true&allow_audio_only=true&playlist_include_framerate=true"
         "&supported_codecs=h264&sig=" +
         plumacast::resolve::url::form_encode(signature) +
         "&token=" + plumacast::resolve::url::form_encode(token);
}

class Twitch final : public PlatformResolver {
 public:
  Twitch() : PlatformResolver("twitch") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    // Started before the first request so that it covers all three: with 10 seconds allowed and 3
    // spent on the user query, the token call gets about 7 and the playlist what is left after
    // that.
    const http::Deadline deadline(timeout);
    auto login = room_address::twitch_channel(address);
    if (!login) return plumacast::base::fail(login.error());
    const std::string& name = *login;
    Value query = Value::object();
    query["query"] =
        "query($login: String!) { user(login: $login) { id login displayName "
        "profileImageURL(width: 300) stream { id title type } } }";
    query["variables"] = {{"login", name}};
    auto reply = gql(query, {{"User-Agent", std::string(kUserAgent)}}, timeout);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* data = reply::object(*reply, "data");
    // An absent "user" key is a reply of the wrong shape, while a null one is an unknown channel,
    // so the key itself is tested first. The lookup by name below relies on it being there.
    if (data == nullptr || !data->contains("user"))
      return plumacast::base::fail(std::string(http::kUnreadable));
    const Value* user = reply::object(*data, "user");
    if (user == nullptr) {
      if ((*data)["user"].is_null()) return plumacast::base::fail(std::string(http::kRoomUnknown));
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    if (!user->contains("stream")) return plumacast::base::fail(std::string(http::kUnreadable));
    const Value* stream = reply::object(*user, "stream");
    // reply::object gives no object for JSON null and for a wrong type alike, so the raw member is
    // looked at again: null means offline, while text or a number fails.
    if (stream == nullptr && !(*user)["stream"].is_null()) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    // A stream object of a type other than "live" counts as offline: no token is asked for, though
    // its title is still reported.
    const bool live = stream != nullptr && reply::text(*stream, "type") == "live";

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*user, "displayName");
    out["title"] = stream != nullptr ? reply::text(*stream, "title") : std::string();
    out["live_url"] =
        "https://" + std::string(plumacast::resolve::hosts::kTwitchWebSite) + "/" + name;
    if (const std::string id = reply::id_text(*user, "id"); !id.empty()) out["account_id"] = id;
    // An offline channel gets no live_session_id and no variants entry. Once live, a refused token
    // or playlist fails the whole fetch instead of returning a live channel without variants.
    if (live) {
      if (const std::string id = reply::id_text(*stream, "id"); !id.empty()) {
        out["live_session_id"] = "twitch:" + id;
      }
      auto token = access_token(name, deadline.left());
      if (!token) return plumacast::base::fail(token.error());
      http::Request playlist;
      playlist.address = playlist_address(name, token->first, token->second);
      playlist.timeout = deadline.left();
      playlist.headers = player_headers();
      auto text = http::text(playlist);
      if (!text) return plumacast::base::fail(text.error());
      // A body that does not open with the HLS tag, such as an HTML error page, is refused before
      // it could be taken for a playlist without variants.
      if (!text->starts_with("#EXTM3U"))
        return plumacast::base::fail(std::string(http::kUnreadable));
      out["variants"] = variants_value(hls::playlist_variants(*text, variant_name));
    }
    if (std::string avatar = reply::text(*user, "profileImageURL"); !avatar.empty()) {
      out["avatar"] = std::move(avatar);
    }
    // The whole user record goes along, its stream member included, beside the fields picked out
    // above.
    out["user"] = *user;
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_twitch_resolver() {
  return std::make_unique<Twitch>();
}

}  // namespace linkscout::streams
