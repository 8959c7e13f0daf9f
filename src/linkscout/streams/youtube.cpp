#include "linkscout/streams/youtube.hpp"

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

std::string site() {
  return "https://" + std::string(hosts::kYoutubeWebSite);
}

bool is_video_id(std::string_view id) {
  return plumacast::text::is_id_text(id, 6, 32) && id.find('.') == std::string_view::npos;
}

class Youtube final : public PlatformResolver {
 public:
  Youtube() : PlatformResolver("youtube") {}

  Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto page = room_address::youtube_page(address);
    if (!page) return fail(page.error());
    http::Request request;
    request.address = *page;
    request.timeout = timeout;
    request.headers = {{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}, {"Accept", "text/html"}};
    auto body = http::text(request);
    if (!body) return fail(body.error());
    auto state = page_state::after(*body, "ytInitialPlayerResponse");
    if (!state || !state->is_object()) return fail(page_state::missing_state_message(*body));
    const Value* playability = reply::object(*state, "playabilityStatus");
    const std::string status = playability != nullptr ? reply::text(*playability, "status") : "";
    if (status == "ERROR") return fail(std::string(http::kRoomUnknown));
    if (status == "LOGIN_REQUIRED") return fail(std::string(http::kLoginWall));
    if (status != "OK" && status != "LIVE_STREAM_OFFLINE") {
      return fail(std::string(http::kUnreadable));
    }
    const Value empty = Value::object();
    const Value* details = reply::object(*state, "videoDetails");
    if (details == nullptr) {
      if (status == "OK") return fail(std::string(http::kUnreadable));
      details = &empty;
    }
    const Value* is_live = reply::member(*details, "isLive");
    const bool live =
        status == "OK" && is_live != nullptr && is_live->is_boolean() && is_live->get<bool>();

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*details, "author");
    out["title"] = reply::text(*details, "title");
    const std::string video = reply::text(*details, "videoId");
    out["live_url"] = is_video_id(video) ? site() + "/watch?v=" + video : *page;
    if (live && !video.empty()) out["live_session_id"] = "youtube:" + video;
    if (const std::string channel = reply::text(*details, "channelId"); !channel.empty()) {
      out["account_id"] = channel;
    }
    if (live) {
      Variant v;
      v.quality = "原画";
      if (const Value* streaming = reply::object(*state, "streamingData")) {
        if (auto hls = stream_line(reply::text(*streaming, "hlsManifestUrl"))) {
          v.hls.push_back(*hls);
        }
      }
      out["variants"] = variants_value({v});
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_youtube_resolver() {
  return std::make_unique<Youtube>();
}

}  // namespace plumacast::streams
