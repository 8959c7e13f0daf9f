#include "linkscout/streams/twitch.hpp"

#include <map>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"

namespace plumacast::streams {

namespace {

// The value of ATTR="…" or ATTR=… in a playlist tag line.
std::string attribute(std::string_view line, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = 0;
  while ((at = line.find(key, at)) != std::string_view::npos) {
    if (at == 0 || line[at - 1] == ',' || line[at - 1] == ':') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find(',')));
}

std::vector<Variant> playlist_variants(std::string_view playlist) {
  std::map<std::string, std::string> names;  // group → name
  std::vector<Variant> out;
  std::optional<std::string> pending;  // the group of the last stream tag
  std::size_t pos = 0;
  while (pos < playlist.size()) {
    std::size_t end = playlist.find('\n', pos);
    if (end == std::string_view::npos) end = playlist.size();
    std::string_view line = playlist.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("#EXT-X-MEDIA:")) {
      names[attribute(line, "GROUP-ID")] = attribute(line, "NAME");
    } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
      pending = attribute(line, "VIDEO");
    } else if (pending && !line.empty() && !line.starts_with('#')) {
      if (auto address = stream_line(line)) {
        Variant v;
        auto it = names.find(*pending);
        v.quality = it != names.end() ? it->second : *pending;
        v.hls.push_back(*address);
        out.push_back(std::move(v));
      }
      pending.reset();
    }
  }
  return out;
}

class Twitch final : public PlatformResolver {
 public:
  Twitch() : PlatformResolver("twitch") {}

  Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    const http::Deadline deadline(timeout);
    auto login = room_address::twitch_channel(address);
    if (!login) return fail(login.error());
    const std::string name = text_lower(*login);
    Value query = Value::object();
    query["query"] = "query { user(login: \"" + name +
                     "\") { id login displayName profileImageURL(width: 300) "
                     "stream { id title type } } }";
    http::Request request;
    request.address = "https://" + std::string(hosts::kTwitchGqlHost) + "/gql";
    request.timeout = timeout;
    request.body = query.dump();
    request.headers = {{"Content-Type", "application/json"}};
    auto reply = http::json(request);
    if (!reply) return fail(reply.error());
    const Value* data = reply::object(*reply, "data");
    if (data == nullptr || !data->contains("user")) return fail(std::string(http::kUnreadable));
    const Value* user = reply::object(*data, "user");
    if (user == nullptr) {
      if ((*data)["user"].is_null()) return fail(std::string(http::kRoomUnknown));
      return fail(std::string(http::kUnreadable));
    }
    if (!user->contains("stream")) return fail(std::string(http::kUnreadable));
    const Value* stream = reply::object(*user, "stream");
    if (stream == nullptr && !(*user)["stream"].is_null()) {
      return fail(std::string(http::kUnreadable));
    }
    const bool live = stream != nullptr && reply::text(*stream, "type") == "live";

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*user, "displayName");
    out["title"] = stream != nullptr ? reply::text(*stream, "title") : std::string();
    out["live_url"] = "https://" + std::string(hosts::kTwitchWebSite) + "/" + name;
    if (const std::string id = reply::id_text(*user, "id"); !id.empty()) out["account_id"] = id;
    if (live) {
      if (const std::string id = reply::id_text(*stream, "id"); !id.empty()) {
        out["live_session_id"] = "twitch:" + id;
      }
      http::Request playlist;
      playlist.address = "https://" + std::string(hosts::kTwitchPlaylistHost) +
                         "/api/channel/hls/" + name + ".m3u8?allow_source=true";
      playlist.timeout = deadline.left();
      auto text = http::text(playlist);
      if (!text) return fail(text.error());
      if (!text->starts_with("#EXTM3U")) return fail(std::string(http::kUnreadable));
      out["variants"] = variants_value(playlist_variants(*text));
    }
    if (std::string avatar = reply::text(*user, "profileImageURL"); !avatar.empty()) {
      out["avatar"] = std::move(avatar);
    }
    out["user"] = *user;
    return out;
  }

 private:
  static std::string text_lower(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_twitch_resolver() {
  return std::make_unique<Twitch>();
}

}  // namespace plumacast::streams
