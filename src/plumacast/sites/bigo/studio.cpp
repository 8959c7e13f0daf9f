/*
 * Turns the studio-info JSON that a BIGO room page receives into either a ResolveResult or a
 * BigoProbeOutcome, and holds the address checks and ffmpeg options that go with it.
 * `parse_studio_info` is a chain of gates: small readers tolerate loosely typed JSON fields,
 * `accept_stream_url` filters the stream addresses, and any doubt ends as `unconfirmed`. Outcomes
 * become user texts in `outcome_message`, and `room_state_message` later recognises those texts by
 * their opening words. For recording, `ffmpeg_args` goes through `recording_settings` to get the
 * proxy route. The functions share no mutable state, so they can be called in any order.
 */
#include "plumacast/sites/bigo/studio.hpp"

#include <algorithm>

#include "plumacast/base/text.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/json_fields.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::bigo {

namespace {

using json = nlohmann::json;

using resolve::json_fields::member;

// Takes the several ways a yes can be spelled: true, 1, "true" or "1". A missing field, null, 2 or
// "True" counts as no.
bool flag(const json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<std::int64_t>() == 1;
  if (v->is_string()) return *v == "true" || *v == "1";
  return false;
}

// Brings an id sent as text or as a number to one text form. A missing, negative or fractional id
// becomes empty, which callers must not take for a match.
std::string id_value(const json* v) {
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  // Unsigned is tested first because `is_number_integer` also accepts unsigned values, and one
  // above the int64 maximum would not survive being read as signed.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return std::to_string(v->get<std::int64_t>());
  }
  return "";
}

// The alive value: a JSON integer, or a text with an optional sign and
// digits; nothing for every other shape.
std::optional<std::int64_t> alive_value(const json* v) {
  if (!v) return std::nullopt;
  if (!v->is_string()) return resolve::json_fields::integer_value(v);
  std::string_view s = v->get_ref<const std::string&>();
  bool negative = false;
  // One sign at most: "+1" reads as 1, while a lone "-" is left empty and refused below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t out = 0;
  // Every character is still checked after the value stops growing: "12345678" ends as 1234567
  // without any overflow, while "1234567x" is refused.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Only 0 and 1 are meaningful; a long number just has to stay "other".
    if (out < 1000000) out = out * 10 + (c - '0');
  }
  return negative ? -out : out;
}

// Keeps at most `limit` code points. The bytes consumed from `rest` give the cut position, so the
// cut falls between code points rather than inside one.
std::string cut_code_points(std::string_view s, std::size_t limit) {
  std::string_view rest = s;
  std::size_t n = 0;
  while (!rest.empty() && n < limit) {
    resolve::text::next_code_point(rest);
    ++n;
  }
  return std::string(s.substr(0, s.size() - rest.size()));
}

}  // namespace

// The words before each colon are matched by `room_state_message`, so a change to them must be
// made in both places.
std::string_view outcome_message(BigoProbeOutcome outcome) {
  switch (outcome) {
    case BigoProbeOutcome::login_required:
      return "BIGO需要登录：请到“登陆 → BIGO登录”完成登录后重试";
    case BigoProbeOutcome::restricted:
      return "BIGO观看受限：请在官方窗口确认当前账号有权观看该直播间";
    case BigoProbeOutcome::verification_required:
      return "BIGO需要验证：请到“登陆 → BIGO登录”完成官方验证后重试";
    case BigoProbeOutcome::rate_limited:
      return "BIGO状态暂未确认：平台请求频繁，稍后再试";
    case BigoProbeOutcome::connection_failed:
      return "BIGO状态暂未确认：网页连接未成功，请检查网络和 HTTP 代理";
    case BigoProbeOutcome::unconfirmed:
      return "BIGO状态暂未确认：官方页面尚未返回该主播的可靠直播状态";
    case BigoProbeOutcome::invalid_link:
      return kInvalidLinkText;
  }
  // Reached only by a value without a case above, which then reads as unconfirmed.
  return "BIGO状态暂未确认：官方页面尚未返回该主播的可靠直播状态";
}

std::string site_root() {
  return "https://" + std::string(resolve::hosts::kBigoWebSite) + "/";
}

// The gates run from the envelope (size, JSON, code, data) to the login flag, the room's identity,
// the alive value, the name and the streams. The result is filled only after all of them have
// passed.
std::variant<model::ResolveResult, BigoProbeOutcome> parse_studio_info(
    std::string_view body, std::string_view expected_room_id) {
  constexpr auto unconfirmed = BigoProbeOutcome::unconfirmed;
  if (body.empty() || body.size() > kMaxReplyBytes) return unconfirmed;
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of a throw.
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) return unconfirmed;
  const json* code = resolve::json_fields::member(reply, "code");
  if (!code || !code->is_number_integer() || code->get<std::int64_t>() != 0) return unconfirmed;
  const json* data = resolve::json_fields::member(reply, "data");
  if (!data || !data->is_object()) return unconfirmed;
  // Judged before the ids, so a login demand is reported even when the reply names no room.
  if (flag(resolve::json_fields::member(*data, "needLogin")))
    return BigoProbeOutcome::login_required;
  const std::string site_id = id_value(resolve::json_fields::member(*data, "siteId"));
  const std::string client_id = id_value(resolve::json_fields::member(*data, "clientBigoId"));
  // BIGO's ids are one room whatever their letters' case (its pages and
  // both public extraction projects take either): a link typed in lower
  // case is answered with the site's own spelling.
  if (!resolve::text::iequals_ascii(site_id, expected_room_id) &&
      !resolve::text::iequals_ascii(client_id, expected_room_id))
    return unconfirmed;
  // Missing ids read as empty and would equal an empty expected id in the comparison above, so
  // that case is refused here.
  if (expected_room_id.empty()) return unconfirmed;
  const auto alive = alive_value(resolve::json_fields::member(*data, "alive"));
  // A missing value or a number such as 2 must not pass for offline.
  if (!alive || (*alive != 0 && *alive != 1)) return unconfirmed;
  const json* nick = resolve::json_fields::member(*data, "nick_name");
  const std::string name =
      nick && nick->is_string() ? cut_code_points(nick->get_ref<const std::string&>(), 256) : "";
  // Trimming serves only this test; the stored name keeps its outer spaces.
  if (base::text::trim(name).empty()) return unconfirmed;
  std::vector<std::string> streams;
  // The order sets the preference: an accepted `hls_src` becomes the main address and a different
  // `cdn_src` the backup. Equal addresses are kept once.
  for (std::string_view key : {"hls_src", "cdn_src"}) {
    const json* v = resolve::json_fields::member(*data, key);
    if (!v) continue;
    auto accepted = accept_stream_url(*v);
    if (accepted && std::find(streams.begin(), streams.end(), *accepted) == streams.end()) {
      streams.push_back(std::move(*accepted));
    }
  }
  // The pass and paid flags count only when no usable stream came with them; a flagged room that
  // still offers a stream goes on as usual.
  if (streams.empty() && (flag(resolve::json_fields::member(*data, "passRoom")) ||
                          flag(resolve::json_fields::member(*data, "isPaidShow")))) {
    return BigoProbeOutcome::restricted;
  }
  // From here on a live room has at least one stream, which `streams.front()` below relies on.
  if (*alive == 1 && streams.empty()) return unconfirmed;

  model::ResolveResult r;
  r.platform = "bigo";
  r.live = *alive == 1;
  // Built from the id the caller asked for, not the reply's spelling, so the address and account
  // id stay the same whichever letter case the site answers with.
  r.live_page_url = site_root() + std::string(expected_room_id);
  r.canonical_source = r.live_page_url;
  r.room_name = name;
  r.account_id = std::string(expected_room_id);
  if (const json* avatar = resolve::json_fields::member(*data, "avatar");
      avatar && avatar->is_string()) {
    const std::string& a = avatar->get_ref<const std::string&>();
    // The picture is optional: an unsuitable address is left out without failing the check.
    if (a.starts_with("https://") && a.size() >= 8 && a.size() <= 4096) r.avatar_url = a;
  }
  if (r.live) {
    r.stream_url = streams.front();
    r.backup_urls.assign(streams.begin() + 1, streams.end());
    const std::string sid = id_value(resolve::json_fields::member(*data, "sid"));
    if (resolve::bigo::is_room_id(sid)) r.live_session_id = "bigo:" + sid;
    r.message = "BIGO已获取直播源";
  } else {
    r.message = "BIGO已确认主播未开播";
  }
  return r;
}

// The address is returned as received apart from the trimming, not rebuilt from its parsed parts,
// so its query reaches the recorder unchanged.
std::optional<std::string> accept_stream_url(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = base::text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > 16000) return std::nullopt;
  auto u = resolve::url::Url::parse(trimmed);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->has_credentials()) {
    return std::nullopt;
  }
  const std::string host = u->host_or_empty();
  // The dot test refuses bare names such as "localhost" and also guarantees that `front()` has a
  // character to read; the bracket marks an IPv6 literal.
  if (host.find('.') == std::string::npos || host.front() == '[') return std::nullopt;
  if (resolve::net::is_local_network_host(host)) return std::nullopt;
  if (u->port() && *u->port() != 80 && *u->port() != 443) return std::nullopt;
  // Only the path is judged, in lower case: "/a.M3U8?x=1" passes, "/play?f=a.m3u8" does not.
  const std::string path = resolve::text::ascii_lower(u->path());
  if (!path.ends_with(".m3u8") && !path.ends_with(".flv")) return std::nullopt;
  return std::string(trimmed);
}

// Works on the finished text by its prefix. The rate-limit, connection and unconfirmed texts have
// no branch of their own and share the last answer.
std::string_view room_state_message(std::string_view message) {
  if (message.starts_with("BIGO需要登录")) return "需要登录";
  if (message.starts_with("BIGO需要验证")) return "需要验证";
  if (message.starts_with("BIGO观看受限")) return "观看受限";
  if (message.starts_with("BIGO链接无效")) return "请更换直播间链接";
  return "暂时无法确认";
}

// Works on a copy, so the caller's proxy setting stays as it was.
base::Result<model::Settings> recording_settings(const model::Settings& settings) {
  auto route = resolve::net::bigo_proxy_route(settings.proxy);
  if (!route) return base::fail(route.error());
  model::Settings copy = settings;
  copy.proxy = std::move(*route);
  return copy;
}

base::Result<std::vector<std::string>> ffmpeg_args(std::string_view stream_url,
                                                   const std::filesystem::path& output,
                                                   const model::Settings& settings) {
  auto copy = recording_settings(settings);
  if (!copy) return base::fail(copy.error());
  std::vector<std::string> args = recorder::ffmpeg_args(stream_url, output, *copy, site_root());
  if (settings.record_format != "mp3" && args.size() >= 2) {
    // In ffmpeg, "0:v?" maps all video streams, if there are any, while "0:V:0" demands the first
    // one that is not a cover picture or thumbnail. Only the first such `-map` is changed, and the
    // loop starts at 1 because it looks back one argument.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "0:v?" && args[i - 1] == "-map") {
        args[i] = "0:V:0";
        break;
      }
    }
  }
  return args;
}

}  // namespace plumacast::sites::bigo

namespace plumacast::sites::bigo {

namespace {
bool site_host(std::string_view host) {
  return host == resolve::hosts::kBigoSiteDomain || host == resolve::hosts::kBigoWebSite ||
         host == resolve::hosts::kBigoMobileSite;
}
}  // namespace

// `is_studio_info_request` compares against the same path written out again, so the two must
// change together.
std::string studio_info_address() {
  return "https://" + std::string(resolve::hosts::kBigoApiHost) +
         "/official_website/studio/getInternalStudioInfo";
}

bool is_allowed_navigation(std::string_view address) {
  if (address == "about:blank") return true;
  auto u = resolve::url::Url::parse(address);
  return u && u->scheme() == "https" && site_host(u->host_or_empty()) && !u->has_credentials() &&
         !u->port();
}

// True only when the request is a POST to the exact endpoint and its form body names this room.
bool is_studio_info_request(std::string_view address, std::string_view method,
                            std::string_view body, std::string_view room_id) {
  auto u = resolve::url::Url::parse(address);
  if (!u || u->scheme() != "https" || u->host_or_empty() != resolve::hosts::kBigoApiHost ||
      u->path() != "/official_website/studio/getInternalStudioInfo" || u->has_credentials() ||
      u->port()) {
    return false;
  }
  if (method != "POST" || body.empty() || body.size() > 65536) return false;
  bool any = false;
  std::size_t start = 0;
  // With "a=1&siteId=7" the fields start at 0 and 4; after the last one `start` becomes 13, past
  // the size of 12, and the loop ends.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(start, end - start);
    const std::size_t eq = field.find('=');
    const std::string name = resolve::url::form_decode(field.substr(0, eq));
    if (name == "siteId") {
      const std::string value =
          eq == std::string_view::npos ? "" : resolve::url::form_decode(field.substr(eq + 1));
      // Every `siteId` field must equal the room id, letter case included, so a repeated field
      // with another id spoils the proof.
      if (value != room_id) return false;
      any = true;
    }
    start = end + 1;
  }
  return any;
}

}  // namespace plumacast::sites::bigo
