/*
 * Works out whether a YouTube room is live and, if so, which HLS variants it offers. web_fetch
 * loads the room's page for the player state, the API key and the video id, uses key and id to ask
 * the player endpoint for the status and the manifest address, and reads the manifest last. The
 * result mixes both sources: title, author, channel and isLive come from the page, status and
 * manifest from the player reply. A channel page without a video goes to channel_offline, which
 * can end the fetch after one request. One deadline covers all requests.
 */
#include "linkscout/streams/youtube.hpp"

#include <optional>

#include "linkscout/streams/hls_playlist.hpp"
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

std::string youtube_site() {
  return "https://" + std::string(plumacast::resolve::hosts::kYoutubeWebSite);
}

// The consent cookie of a visitor who accepted (yt-dlp's
// _initialize_consent): without it some networks get the consent page
// instead of the room.
constexpr std::pair<const char*, const char*> kConsent = {"Cookie", "SOCS=CAI"};

// The id later goes unescaped into the watch address and the session id, so its form is checked
// first. The dot is refused here on top of what is_id_text tests.
bool is_video_id(std::string_view id) {
  return plumacast::resolve::text::is_id_text(id, 6, 32) && id.find('.') == std::string_view::npos;
}

// The text value of `"name": "…"` (or with single quotes) in the page.
std::string quoted_value(std::string_view page, std::string_view name) {
  // Looks for the name in double quotes first, then in single ones, and tries only the first
  // occurrence of each. In "KEY" : 'abc' it skips the blank, needs the colon, skips the next blank
  // and returns abc: the value may use the other kind of quote and ends at the next one like its
  // opener. Whatever does not fit moves on to the next style, and an empty result means that
  // neither matched.
  for (const char q : {'"', '\''}) {
    const std::string key = std::string(1, q) + std::string(name) + std::string(1, q);
    std::size_t at = page.find(key);
    if (at == std::string_view::npos) continue;
    at = page.find_first_not_of(" \t", at + key.size());
    if (at == std::string_view::npos || page[at] != ':') continue;
    at = page.find_first_not_of(" \t", at + 1);
    if (at == std::string_view::npos || (page[at] != '"' && page[at] != '\'')) continue;
    const std::size_t end = page.find(page[at], at + 1);
    if (end == std::string_view::npos) continue;
    return std::string(page.substr(at + 1, end - at - 1));
  }
  return {};
}

// The video of the page's canonical link.
std::string canonical_video(std::string_view page) {
  const std::size_t at = page.find("rel=\"canonical\"");
  if (at == std::string_view::npos) return {};
  // Searching back to the opening bracket takes in the whole tag, so href is found whether it
  // stands before or after rel. Cutting at the closing bracket keeps the href of a later tag out.
  const std::size_t tag = page.rfind('<', at);
  const std::size_t close = page.find('>', at);
  if (tag == std::string_view::npos || close == std::string_view::npos) return {};
  const std::string_view link = page.substr(tag, close - tag);
  const std::size_t href = link.find("href=\"");
  if (href == std::string_view::npos) return {};
  // The 6 is the length of href=" so the text starts just past the opening quote. If the closing
  // quote is missing, the count becomes huge and substr stops at the end of the tag.
  const std::string_view target = link.substr(href + 6, link.find('"', href + 6) - href - 6);
  auto parsed = plumacast::resolve::url::Url::parse(target);
  // A canonical link to anything but a watch page, such as a channel, gives no video; web_fetch
  // depends on that to recognise a channel that is not live.
  if (!parsed || parsed->host_or_empty() != plumacast::resolve::hosts::kYoutubeWebSite ||
      parsed->path() != "/watch") {
    return {};
  }
  // With a repeated v parameter the first one counts.
  for (const auto& [key, value] : parsed->query_pairs()) {
    if (key == "v") return value;
  }
  return {};
}

std::string address_video(std::string_view page_address) {
  // No host test here, unlike in canonical_video: the address passed in was built by
  // room_address::youtube_page, not read from a page.
  auto parsed = plumacast::resolve::url::Url::parse(page_address);
  if (!parsed || parsed->path() != "/watch") return {};
  for (const auto& [key, value] : parsed->query_pairs()) {
    if (key == "v") return value;
  }
  return {};
}

// A channel's page in place of its /live one, which is what the site
// answers while the channel is not live: the browse tabs of the channel in
// its ytInitialData, no player. Nothing for any other page.
std::optional<Value> channel_offline(std::string_view page, const std::string& address) {
  auto data = page_state::after(page, "var ytInitialData");
  if (!data || !data->is_object()) return std::nullopt;
  const Value* tabs = reply::at(*data, {"contents", "twoColumnBrowseResultsRenderer", "tabs"});
  // The tabs are what identifies a channel page. The metadata is optional: without it the channel
  // is still offline, only with an empty anchor_name and no account_id.
  if (tabs == nullptr || !tabs->is_array()) return std::nullopt;
  Value out = Value::object();
  out["is_live"] = false;
  out["title"] = "";
  out["live_url"] = address;
  const Value* channel = reply::at(*data, {"metadata", "channelMetadataRenderer"});
  out["anchor_name"] = channel != nullptr ? reply::text(*channel, "title") : std::string();
  if (channel != nullptr) {
    if (const std::string id = reply::text(*channel, "externalId"); !id.empty()) {
      out["account_id"] = id;
    }
  }
  return out;
}

// Only videoId changes from call to call. The two checks at the top are JSON booleans, while the
// flags inside context are the texts "false" and "true".
Value player_request(const std::string& video) {
  Value body = Value::object();
  body["videoId"] = video;
  body["contentCheckOk"] = true;
  body["racyCheckOk"] = true;
  body["context"] = {{"client",
                      {{"clientName", "ANDROID"},
                       {"clientVersion", "21.08.266"},
                       {"platform", "DESKTOP"},
                       {"clientScreen", "EMBED"},
                       {"clientFormFactor", "UNKNOWN_FORM_FACTOR"},
                       {"browserName", "Chrome"}}},
                     {"user", {{"lockedSafetyMode", "false"}}},
                     {"request", {{"useSsl", "true"}}}};
  return body;
}

class Youtube final : public PlatformResolver {
 public:
  Youtube() : PlatformResolver("youtube") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    // Started before the page is requested; the player call and the manifest get only the time
    // still left.
    const http::Deadline deadline(timeout);
    auto page = room_address::youtube_page(address);
    if (!page) return plumacast::base::fail(page.error());
    http::Request request;
    request.address = *page;
    request.timeout = timeout;
    request.headers = {
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}, {"Accept", "text/html"}, kConsent};
    auto body = http::text(request);
    if (!body) return plumacast::base::fail(body.error());
    // A missing state is not an error yet, because it is also one of the signs of a channel that
    // is not live.
    auto state = page_state::after(*body, "ytInitialPlayerResponse");
    // A /watch address already names its video, so the page's canonical link is read only for
    // other forms, such as a channel's /live page.
    std::string video = address_video(*page);
    if (video.empty()) video = canonical_video(*body);
    // Both have to be missing before the page may count as an offline channel. With a video known,
    // a page lacking its player state falls through to the error below. The key is looked up
    // afterwards, since the offline answer does not need it.
    if (!state && video.empty()) {
      if (auto offline = channel_offline(*body, *page)) return std::move(*offline);
    }
    const std::string key = quoted_value(*body, "INNERTUBE_API_KEY");
    // The key is taken from page text, so its form is tested before it is used in an address. The
    // error message is chosen from the page itself, as a page without state may be a security
    // check.
    if (!state || !state->is_object() || !plumacast::resolve::text::is_id_text(key, 10, 100)) {
      return plumacast::base::fail(page_state::missing_state_message(*body));
    }
    // Covers both origins of the id, the address as well as the canonical link.
    if (!is_video_id(video)) return plumacast::base::fail(std::string(http::kUnreadable));

    http::Request call;
    call.address =
        youtube_site() + "/youtubei/v1/player?key=" + plumacast::resolve::url::form_encode(key);
    call.timeout = deadline.left();
    call.headers = {{"Content-Type", "application/json"}, kConsent};
    call.body = player_request(video).dump();
    auto player = http::json(call);
    if (!player) return plumacast::base::fail(player.error());
    const Value* playability = reply::object(*player, "playabilityStatus");
    // A reply without playabilityStatus gives an empty status, which none of the accepted values
    // matches, so it ends as unreadable. The reason is read through playability only when status
    // is "OK", which proves the pointer is set.
    const std::string status = playability != nullptr ? reply::text(*playability, "status") : "";
    if (status == "ERROR") return plumacast::base::fail(std::string(http::kRoomUnknown));
    if (status == "LOGIN_REQUIRED") return plumacast::base::fail(std::string(http::kLoginWall));
    if ((status != "OK" && status != "LIVE_STREAM_OFFLINE") ||
        (status == "OK" && !reply::text(*playability, "reason").empty())) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    // These details come from the page and not from the player reply. Comparing the ids keeps the
    // title and live flag of one video from being joined to the manifest of another.
    const Value* details = reply::object(*state, "videoDetails");
    if (details == nullptr || reply::text(*details, "videoId") != video) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    // Both sources have to agree: "OK" with isLive false is a recording and "LIVE_STREAM_OFFLINE"
    // with isLive true has not begun, and each gives false. A missing or non-boolean isLive also
    // counts as not live.
    const Value* is_live = reply::member(*details, "isLive");
    const bool live =
        status == "OK" && is_live != nullptr && is_live->is_boolean() && is_live->get<bool>();

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*details, "author");
    out["title"] = reply::text(*details, "title");
    out["live_url"] = youtube_site() + "/watch?v=" + video;
    // Tied to the video and not to the channel, so a channel's next broadcast under a new video
    // gets a new session id.
    if (live) out["live_session_id"] = "youtube:" + video;
    if (const std::string channel = reply::text(*details, "channelId"); !channel.empty()) {
      out["account_id"] = channel;
    }
    if (live) {
      const Value* streaming = reply::object(*player, "streamingData");
      // Missing streamingData is passed on as empty text, so one test handles it together with a
      // missing or unusable address. A live room without a manifest fails instead of being
      // reported without variants.
      auto manifest = stream_line(streaming != nullptr ? reply::text(*streaming, "hlsManifestUrl")
                                                       : std::string());
      if (!manifest) return plumacast::base::fail(std::string(http::kUnreadable));
      http::Request get;
      get.address = *manifest;
      get.timeout = deadline.left();
      auto text = http::text(get);
      if (!text) return plumacast::base::fail(text.error());
      // Keeps a reply that is no HLS playlist, such as an HTML page, away from the playlist
      // parser.
      if (!text->starts_with("#EXTM3U"))
        return plumacast::base::fail(std::string(http::kUnreadable));
      // The callback ignores the media name in its second argument and names each variant from its
      // stream line alone.
      out["variants"] = variants_value(hls::playlist_variants(
          *text, [](std::string_view inf, const std::string&) { return hls::pixels_name(inf); }));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_youtube_resolver() {
  return std::make_unique<Youtube>();
}

}  // namespace linkscout::streams
