/*
 * Checks one Bilibili room through the live API and returns its state, title, pictures and ranked
 * stream addresses. `resolve_bilibili` drives the requests in a fixed order: the link gives a
 * number, `room_init` turns it into the room id and live state, and the later requests use that
 * id. Stream addresses are requested only for a live room, then scored by `collect_candidates` and
 * sorted. JSON is read through `member`, which gives null instead of failing on an unexpected
 * shape, so each caller decides whether a gap is fatal. One HTTP client, with its proxy and
 * redirect rule, serves the whole check.
 */
#include "plumacast/sites/bilibili_resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites {

namespace {

using base::json::Value;

constexpr std::size_t kReplyLimit = 2 * 1024 * 1024;
constexpr std::size_t kMaxShortLinkRedirects = 5;

// Matches the domain itself or a name below it. The dot test matters: "m.b23.tv" belongs to
// "b23.tv", "xb23.tv" does not. The comparison is case-sensitive, so callers lower the host first.
bool on_host(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The whole text must be one number: trailing characters, an empty text or a value outside int64
// give nothing.
std::optional<std::int64_t> read_i64(std::string_view digits) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The digit test refuses the minus sign that `read_i64` would take, and `read_i64` refuses what
// the length lets through, such as 9223372036854775808, one above the int64 maximum.
bool room_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         read_i64(s).has_value();
}

// Only the room path of the live site names a room: digits elsewhere (the
// query, a share parameter, another segment) would check someone else's.
std::optional<std::string> live_room_number(const resolve::url::Url& u) {
  if (!on_host(resolve::text::ascii_lower(u.host_or_empty()), kBilibiliLiveSite))
    return std::nullopt;
  const auto& segments = u.path_segments();
  if (segments.empty()) return std::nullopt;
  if (room_digits(segments[0])) return segments[0];
  // Accepts "/h5/123" and "/blanc/123", where the number is the second segment.
  if ((segments[0] == "h5" || segments[0] == "blanc") && segments.size() > 1 &&
      room_digits(segments[1])) {
    return segments[1];
  }
  return std::nullopt;
}

// Large unsigned values are compared as unsigned, because reading them as int64 first would turn
// them into a wrong number. A signed integer already fits.
bool fits_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

// Walks the keys one object at a time and returns null at the first missing key or non-object. The
// pointer refers into `v` and is valid only as long as `v` is. A key holding JSON null still gives
// a non-null pointer, so callers check the type as well.
const Value* member(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A missing value and one of another type both read as empty text.
std::string string_at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* at = member(v, path);
  return at && at->is_string() ? at->get<std::string>() : std::string();
}

bool is_text(const Value* v, std::string_view expected) {
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

base::Result<resolve::net::HttpClient> bilibili_client(const model::Settings& settings) {
  resolve::net::ClientOptions options;
  options.timeout = std::chrono::seconds(15);
  options.proxy = std::string(base::text::trim(settings.proxy));
  // Redirects are followed only to https targets, so a short link cannot lead the client to a
  // plain http page.
  options.redirect = [](const resolve::url::Url& target, std::size_t requested) {
    return target.scheme() == "https" && requested <= kMaxShortLinkRedirects;
  };
  return resolve::net::HttpClient::create(std::move(options));
}

struct Reply {
  long status = 0;
  std::optional<Value> document;  // nothing: no body, over the cap, or not JSON
};

// The parse result is used unchecked, so `path` must begin with a slash and form a valid address
// after the host. The callers here pass fixed literals.
std::string api_address(std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& query) {
  resolve::url::Url u =
      *resolve::url::Url::parse(fmt::format("https://{}{}", kBilibiliApiHost, path));
  u.set_query_pairs(query);
  return u.serialize();
}

// Fails only when the request itself fails. An HTTP error status, or a body that is not JSON,
// still returns a Reply, so callers must look at `status` and `document` themselves.
base::Result<Reply> api_get(const resolve::net::HttpClient& client, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            std::stop_token stop) {
  resolve::net::RequestOptions request;
  request.max_body = kReplyLimit;
  request.stop = std::move(stop);
  auto response = client.get(api_address(path, query), request);
  if (!response) return base::fail(response.error());
  Reply reply;
  reply.status = response->status;
  if (response->body) {
    auto parsed = base::json::parse(*response->body, base::json::Repeats::last_wins);
    if (parsed) reply.document = std::move(*parsed);
  }
  return reply;
}

bool status_failed(long status) {
  return status >= 400 && status <= 599;
}

std::string status_error(long status) {
  return "网络请求失败：" + resolve::net::status_text(status);
}

struct Candidate {
  std::string address;
  int score = 0;
};

// Descends stream, format, codec and host, skipping any level that is not an array, and yields one
// candidate per host. An flv stream over http_stream with avc scores 100 + 20 + 50 = 170. The 100
// for flv outweighs the other two together (70), so any flv address ranks above any other format.
std::vector<Candidate> collect_candidates(const Value& play) {
  std::vector<Candidate> out;
  const Value* streams = member(play, {"data", "playurl_info", "playurl", "stream"});
  if (!streams || !streams->is_array()) return out;
  for (const Value& stream : *streams) {
    const Value* formats = member(stream, {"format"});
    if (!formats || !formats->is_array()) continue;
    const int protocol_points = is_text(member(stream, {"protocol_name"}), "http_stream") ? 20 : 0;
    for (const Value& format : *formats) {
      const Value* codecs = member(format, {"codec"});
      if (!codecs || !codecs->is_array()) continue;
      const int format_points = is_text(member(format, {"format_name"}), "flv") ? 100 : 0;
      for (const Value& codec : *codecs) {
        const Value* hosts = member(codec, {"url_info"});
        if (!hosts || !hosts->is_array()) continue;
        const int codec_points = is_text(member(codec, {"codec_name"}), "avc") ? 50 : 0;
        const std::string base = string_at(codec, {"base_url"});
        for (const Value& entry : *hosts) {
          const std::string host = string_at(entry, {"host"});
          // An address is host, base path and extra joined as text; without either of the first
          // two there is nothing to play, while a missing extra just adds nothing.
          if (host.empty() || base.empty()) continue;
          out.push_back({host + base + string_at(entry, {"extra"}),
                         protocol_points + format_points + codec_points});
        }
      }
    }
  }
  return out;
}

// The room number of the link, a short link followed to its final address
// first.
base::Result<std::string> room_number(const resolve::net::HttpClient& client,
                                      std::string_view source, std::stop_token stop) {
  // `u` first holds the pasted link and, for a short link, is replaced by the address the
  // redirects ended at. `live_room_number` then judges either one in the same way.
  auto u = resolve::url::Url::parse(resolve::normalize_room_url(source));
  if (!u) return base::fail(std::string(kBilibiliNoRoomText));
  if (on_host(resolve::text::ascii_lower(u->host_or_empty()), kBilibiliShortLinkHost)) {
    // The client's redirect rule covers only redirect targets, so the first request is raised to
    // https here.
    if (u->scheme() != "https" && !u->set_scheme("https")) {
      return base::fail(std::string(kBilibiliNoRoomText));
    }
    resolve::net::RequestOptions request;
    // Only the final address is needed, so the page itself is not read.
    request.read_body = false;
    request.stop = std::move(stop);
    auto response = client.get(u->serialize(), request);
    if (!response) return base::fail(response.error());
    u = resolve::url::Url::parse(response->final_url);
    if (!u) return base::fail(std::string(kBilibiliNoRoomText));
  }
  auto number = live_room_number(*u);
  if (!number) return base::fail(std::string(kBilibiliNoRoomText));
  return *number;
}

}  // namespace

base::Result<model::ResolveResult> resolve_bilibili(const model::Room& room,
                                                    const model::Settings& settings,
                                                    std::stop_token stop) {
  auto client = bilibili_client(settings);
  if (!client) return base::fail(client.error());
  auto number = room_number(*client, room.source, stop);
  if (!number) return base::fail(number.error());

  auto init = api_get(*client, "/room/v1/Room/room_init", {{"id", *number}}, stop);
  if (!init) return base::fail(init.error());
  if (status_failed(init->status)) return base::fail(status_error(init->status));
  if (!init->document) return base::fail("B 站房间接口返回的内容无法解析");
  const Value* data = member(*init->document, {"data"});
  if (!data) return base::fail("B 站房间接口缺少 data");
  // The number from the link serves only as a fallback; a usable `room_id` in the reply replaces
  // it, and all later requests use that one.
  std::int64_t room_id = read_i64(*number).value_or(0);
  if (const Value* id = member(*data, {"room_id"}); id && fits_i64(*id)) {
    room_id = id->get<std::int64_t>();
  }
  const Value* live_status = member(*data, {"live_status"});
  // A missing or unreadable status is an error rather than offline, so a malformed reply cannot
  // pass for a finished broadcast.
  if (!live_status || !fits_i64(*live_status))
    return base::fail("B 站未返回可靠的开播状态，请重新检测");
  // Only 1 means live; any other integer, such as 0 or 2, takes the offline path.
  const bool live = live_status->get<std::int64_t>() == 1;
  const std::string id_text = std::to_string(room_id);

  auto info = api_get(*client, "/room/v1/Room/get_info", {{"room_id", id_text}}, stop);
  if (!info) return base::fail(info.error());
  if (status_failed(info->status)) return base::fail(status_error(info->status));
  // A named object, so that `info_doc` can refer to either document without a copy. An unreadable
  // info reply then simply has no members, and the default title is used.
  const Value empty = Value::object();
  const Value& info_doc = info->document ? *info->document : empty;
  model::ResolveResult result;
  result.platform = "bilibili";
  const Value* title = member(info_doc, {"data", "title"});
  result.room_name = title && title->is_string() ? title->get<std::string>() : "B站直播";
  const Value* cover = member(info_doc, {"data", "user_cover"});
  // The keyframe steps in only when `user_cover` is absent; an empty or non-text `user_cover` does
  // not trigger it.
  if (!cover) cover = member(info_doc, {"data", "keyframe"});
  if (cover && cover->is_string()) result.cover_url = cover->get<std::string>();

  // The owner's picture is a nicety: nothing of this request fails the check.
  if (auto anchor = api_get(*client, "/live_user/v1/UserInfo/get_anchor_in_room",
                            {{"roomid", id_text}}, stop);
      anchor && anchor->document && !status_failed(anchor->status)) {
    result.avatar_url = string_at(*anchor->document, {"data", "info", "face"});
  }

  // An offline result carries the title and pictures but no stream, page address or account id,
  // which are filled in only further down.
  if (!live) {
    result.message = "未开播";
    return result;
  }
  auto play = api_get(*client, "/xlive/web-room/v2/index/getRoomPlayInfo",
                      {{"room_id", id_text},
                       {"protocol", "0,1"},
                       {"format", "0,1,2"},
                       {"codec", "0,1"},
                       {"qn", "10000"},
                       {"platform", "web"},
                       {"ptype", "8"}},
                      stop);
  if (!play) return base::fail(play.error());
  if (status_failed(play->status)) return base::fail(status_error(play->status));
  if (!play->document) return base::fail("B 站播放地址接口返回的内容无法解析");
  std::vector<Candidate> candidates = collect_candidates(*play->document);
  // The stable sort keeps the API's own order among equal scores, so the first host offered stays
  // ahead of its alternatives.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<std::string> addresses;
  for (Candidate& c : candidates) {
    // Drops only neighbouring repeats: A, A, B, A becomes A, B, A.
    if (!addresses.empty() && addresses.back() == c.address) continue;
    addresses.push_back(std::move(c.address));
  }
  // Must come before `front()` and `begin() + 1` below, which need at least one address.
  if (addresses.empty()) return base::fail("B 站已开播，但未找到可录制的播放地址");
  result.live = true;
  result.stream_url = addresses.front();
  // The first address was copied out above, so the rest can be moved; with a single address the
  // backup list is empty.
  result.backup_urls.assign(std::make_move_iterator(addresses.begin() + 1),
                            std::make_move_iterator(addresses.end()));
  // Built from the resolved room id, so different links to one room give the same page address and
  // account id.
  result.live_page_url = fmt::format("https://{}/{}", kBilibiliLiveSite, id_text);
  result.account_id = id_text;
  result.message = "直播中";
  return result;
}

}  // namespace plumacast::sites
