/*
 * Turns the data a platform module fetched into one stream record: check the live word, pick a
 * variant by the asked quality, put the addresses found beside the variants in front, then lay out
 * main and backup lines. Addresses pass two gates: stream_line checks form and serves for
 * gathering, while stream_address also refuses local hosts and is what stream_step applies. That
 * split lets the step tell a live room with no lines from one whose lines were turned away.
 * PlatformResolver ties the step to a platform word and supplies default fetches that fail.
 */
#include "linkscout/streams/stream.hpp"

#include <algorithm>
#include <array>

#include "linkscout/streams/http.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

// An absent or null key gives an empty list, while a wrong type fails the step. Lines keep the
// reply's order, and duplicates are compared after serialising, so two spellings of one address
// count once.
plumacast::base::Result<std::vector<std::string>> lines_of(const Value& variant,
                                                           std::string_view key,
                                                           std::size_t& refused) {
  std::vector<std::string> lines;
  auto it = variant.find(key);
  if (it == variant.end() || it->is_null()) return lines;
  if (!it->is_array())
    return plumacast::base::fail(std::string(http::kStreamStep) + "线路列表格式无效");
  for (const auto& line : *it) {
    if (!line.is_string())
      return plumacast::base::fail(std::string(http::kStreamStep) + "线路地址格式无效");
    const auto& text = line.get_ref<const std::string&>();
    auto address = stream_address(text);
    // Text that is a well-formed stream line but not an acceptable address is counted as refused;
    // malformed text is dropped without counting.
    if (!address && stream_line(text)) ++refused;
    if (address && std::find(lines.begin(), lines.end(), *address) == lines.end()) {
      lines.push_back(std::move(*address));
    }
  }
  return lines;
}

std::string text_member(const Value& data, std::string_view key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Erasing first keeps the list free of a second copy when the address is already there: [a, b]
// with b becomes [b, a].
void put_front(std::vector<std::string>& lines, std::optional<std::string> first) {
  if (!first) return;
  std::erase(lines, *first);
  lines.insert(lines.begin(), std::move(*first));
}

}  // namespace

std::size_t quality_index(std::string_view word) {
  static constexpr std::array<std::string_view, 5> kWords = {"od", "uhd", "hd", "sd", "ld"};
  const std::string lower =
      plumacast::resolve::text::ascii_lower(plumacast::base::text::trim(word));
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (lower == kWords[i]) return i;
  }
  return 0;
}

std::optional<std::string> stream_line(std::string_view raw) {
  std::string candidate(plumacast::base::text::trim(raw));
  if (candidate.starts_with("//")) candidate.insert(0, "https:");
  auto u = plumacast::resolve::url::Url::parse(candidate);
  if (!u) return std::nullopt;
  const std::string& scheme = u->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "rtmp" && scheme != "rtmps") {
    return std::nullopt;
  }
  if (!u->host() || u->host()->empty()) return std::nullopt;
  return u->serialize();
}

std::optional<std::string> stream_address(std::string_view text) {
  auto line = stream_line(text);
  if (!line) return std::nullopt;
  // Parsed again from the serialised form, whose host is the parser's own
  // reading ("0x7f.1" is 127.0.0.1).
  auto u = plumacast::resolve::url::Url::parse(*line);
  if (!u || !u->host() || plumacast::resolve::net::is_refused_stream_host(*u->host()))
    return std::nullopt;
  return line;
}

Value variants_value(const std::vector<Variant>& variants) {
  Value list = Value::array();
  for (const auto& v : variants) {
    Value item = Value::object();
    item["quality"] = v.quality;
    item["flv"] = v.flv;
    item["hls"] = v.hls;
    list.push_back(std::move(item));
  }
  return list;
}

std::vector<Variant> representation_variants(const Value& list) {
  if (!list.is_array()) return {};
  std::vector<std::pair<std::int64_t, Variant>> found;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    // Gathered with stream_line, not stream_address, so a local address survives here and
    // stream_step can count it as refused.
    auto address = url != entry.end() && url->is_string()
                       ? stream_line(url->get_ref<const std::string&>())
                       : std::nullopt;
    if (!address) continue;
    auto bits = entry.find("bitrate");
    Variant v;
    v.quality = text_member(entry, "name");
    v.flv.push_back(std::move(*address));
    // A missing or non-integer bit rate counts as 0, which ranks the entry below those with a
    // positive one; equal rates keep the list's order.
    found.emplace_back(
        bits != entry.end() && bits->is_number_integer() ? bits->get<std::int64_t>() : 0,
        std::move(v));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Variant> out;
  for (auto& [bits, v] : found) out.push_back(std::move(v));
  return out;
}

plumacast::base::Result<Value> stream_step(std::string_view platform, const Value& data,
                                           std::string_view quality) {
  const std::string prefix(http::kStreamStep);
  if (!data.is_object()) return plumacast::base::fail(prefix + "直播数据不是对象");
  // A missing or non-boolean word fails instead of being read as offline, so a changed reply is
  // not taken for an ended broadcast.
  auto live = data.find("is_live");
  if (live == data.end() || !live->is_boolean())
    return plumacast::base::fail(prefix + "平台未给出开播状态");

  // The asked word stands as the label until a variant with a label of its own replaces it, so
  // offline records carry it too.
  std::string chosen_quality(plumacast::base::text::trim(quality));
  std::vector<std::string> flv, hls;
  std::size_t refused = 0;
  if (live->get<bool>()) {
    auto variants = data.find("variants");
    if (variants != data.end() && !variants->is_null()) {
      if (!variants->is_array()) return plumacast::base::fail(prefix + "清晰度列表格式无效");
      if (!variants->empty()) {
        // Picks by position, so the list must be best first. A short list is clamped to its last
        // entry: "sd" is 3, and with two variants min(3, 1) picks the second. The empty check
        // above keeps size() - 1 from wrapping.
        const std::size_t index = std::min(quality_index(quality), variants->size() - 1);
        const Value& variant = (*variants)[index];
        if (!variant.is_object()) return plumacast::base::fail(prefix + "清晰度格式无效");
        auto f = lines_of(variant, "flv", refused);
        if (!f) return plumacast::base::fail(f.error());
        auto h = lines_of(variant, "hls", refused);
        if (!h) return plumacast::base::fail(h.error());
        flv = std::move(*f);
        hls = std::move(*h);
        if (auto label = variant.find("quality"); label != variant.end() && label->is_string()) {
          chosen_quality = label->get<std::string>();
        }
      }
    }
    // Runs after the variant has filled both lists, so these addresses end up ahead of its lines.
    for (auto [lines, key] : {std::pair{&flv, "flv_url"}, std::pair{&hls, "m3u8_url"}}) {
      const std::string text = text_member(data, key);
      auto address = stream_address(text);
      if (!address && stream_line(text)) ++refused;
      put_front(*lines, std::move(address));
    }
    // One usable line is enough to go on; the refusal is for a live room left with none after at
    // least one was turned away.
    if (flv.empty() && hls.empty() && refused > 0)
      return plumacast::base::fail(std::string(plumacast::resolve::net::kLocalStreamRefused));
  }

  Value record = Value::object();
  record["platform"] = std::string(platform);
  record["anchor_name"] = text_member(data, "anchor_name");
  record["is_live"] = live->get<bool>();
  record["title"] = text_member(data, "title");
  record["quality"] = chosen_quality;
  record["flv_url"] = flv.empty() ? std::string() : flv.front();
  record["m3u8_url"] = hls.empty() ? std::string() : hls.front();
  // Prefers FLV, and the backups leave out the front of both lists. With flv [a, b] and hls [c,
  // d], record_url is a, m3u8_url is c and the backups are b, d.
  record["record_url"] = !flv.empty() ? flv.front() : (!hls.empty() ? hls.front() : std::string());
  Value backups = Value::array();
  for (std::size_t i = 1; i < flv.size(); ++i) backups.push_back(flv[i]);
  for (std::size_t i = 1; i < hls.size(); ++i) backups.push_back(hls[i]);
  record["backup_urls"] = std::move(backups);
  record["live_url"] = text_member(data, "live_url");
  // Ids may come as numbers: 42 is written as the text "42". Null and empty ones leave the key out
  // of the record.
  for (std::string_view key : {"live_session_id", "account_id"}) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    record[std::string(key)] = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return record;
}

// A module overrides the fetches it has; a call to one it lacks returns this failure without a
// request.
plumacast::base::Result<Value> PlatformResolver::web_fetch(std::string_view, Timeout) {
  return plumacast::base::fail(std::string(http::kStreamStep) + "该平台没有网页接口");
}
plumacast::base::Result<Value> PlatformResolver::web_fetch_raw(std::string_view, Timeout) {
  return plumacast::base::fail(std::string(http::kStreamStep) + "该平台没有网页原始接口");
}
plumacast::base::Result<Value> PlatformResolver::app_fetch(std::string_view, Timeout) {
  return plumacast::base::fail(std::string(http::kStreamStep) + "该平台没有应用接口");
}
plumacast::base::Result<Value> PlatformResolver::app_fetch_raw(std::string_view, Timeout) {
  return plumacast::base::fail(std::string(http::kStreamStep) + "该平台没有应用原始接口");
}

plumacast::base::Result<Value> PlatformResolver::stream_step(const Value& data,
                                                             std::string_view quality) {
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  return streams::stream_step(word_, data, quality);
}

plumacast::base::Result<std::string> PlatformResolver::page_request(std::string_view address,
                                                                    const Headers& headers,
                                                                    Timeout timeout) {
  http::Request request;
  request.address = std::string(address);
  request.headers = headers;
  request.timeout = timeout;
  if (word_ == "rednote") request.redirect = plumacast::resolve::net::rednote_redirect_policy;
  return http::text(request);
}

}  // namespace linkscout::streams
