/*
 * Turns the two JSON documents a Kuaishou check can end in, the state object embedded in a live
 * page and the answer of the page-state script, into one result type. Both paths go down a similar
 * ladder: refuse an error page, report a private room, collect streams, and only then consider an
 * offline answer, so the order of the tests decides which answer wins. Collected streams are
 * sorted by bitrate, one is picked for the wanted quality and the others become backups. Missing
 * fields travel through the small helpers as null pointers, which lets long lookups run without a
 * check at each step.
 */
#include "plumacast/sites/kuaishou/readers.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/links.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::kuaishou {

namespace {

using base::json::Value;

// This text goes into the message of a successful result that carries the verification flag, while
// the next one is an error text shared by both readers.
constexpr std::string_view kPrivateText = "快手私密直播需要验证后才能录制";
constexpr std::string_view kAbnormalText = "快手检测暂未确认，页面返回异常状态";

// Null and non-object inputs give null, so calls can be nested without checks between them. A key
// that is present with a JSON null still gives a non-null pointer, which keeps "missing" and
// "null" apart for the callers. The pointer refers into the document and must not outlive it.
const Value* member(const Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(std::string(key));
  return it == v->end() ? nullptr : &*it;
}

// The helper-output readers work on the plain document type.
resolve::HelperJson plain(const Value& v) {
  return resolve::HelperJson::parse(v.dump());
}

bool has_content(const Value* v) {
  if (!v) return false;
  const resolve::HelperJson p = plain(*v);
  return resolve::json_has_content(&p);
}

// A missing value is unknown, not no. The offline branches ask for an explicit no, so a page that
// omits the field cannot pass for an offline room.
resolve::Tristate tristate(const Value* v) {
  if (!v) return resolve::Tristate::unknown;
  const resolve::HelperJson p = plain(*v);
  return resolve::json_tristate_bool(&p);
}

std::string session_key(const Value* v) {
  if (!v) return "";
  const resolve::HelperJson p = plain(*v);
  return resolve::live_session_key("kuaishou", &p);
}

std::string text_or_empty(const Value* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool blank(std::string_view s) {
  return base::text::trim(s).empty();
}

// What a document says about the room's owner. `living` points into the parsed document, so an
// Author must not be kept after that document is gone. `identified` needs a name or an id that is
// a non-blank string; without it no offline answer is given.
struct Author {
  std::string name;
  std::string id;
  std::string avatar;
  const Value* living = nullptr;
  bool identified = false;
};

Author read_author(const Value* author) {
  Author a;
  const Value* name = member(author, "name");
  const Value* id = member(author, "id");
  a.name = text_or_empty(name);
  a.id = text_or_empty(id);
  a.avatar = kuaishou_image_url(member(author, "avatar"));
  a.living = member(author, "living");
  a.identified =
      (id && id->is_string() && !blank(a.id)) || (name && name->is_string() && !blank(a.name));
  return a;
}

// The highest bitrate a quality word allows, in the unit of the entries' `bitrate`. No value means
// no limit, so a word outside this list ends in the best stream.
std::optional<std::uint64_t> ceiling(std::string_view quality) {
  const std::string q = resolve::text::ascii_lower(quality);
  if (q == "uhd") return 2000;
  if (q == "hd") return 1000;
  if (q == "sd") return 800;
  if (q == "ld") return 600;
  return std::nullopt;
}

struct Choice {
  std::string stream;
  std::vector<std::string> backups;
};

// `entries` sorted highest bitrate first.
Choice choose(const std::vector<resolve::KuaishouStreamEntry>& entries, std::string_view quality) {
  // `entries` must not be empty, or the indexing below goes out of range; both readers check that
  // first. Without a limit index 0, the highest bitrate, stays chosen. With one, the first entry
  // within it wins, and the last entry is the fallback when none fits. For bitrates 4000, 2000 and
  // 900, "hd" (1000) picks 900, and "sd" (800) fits none and also falls back to 900.
  std::size_t chosen = 0;
  if (const auto limit = ceiling(quality)) {
    chosen = entries.size() - 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].bitrate <= *limit) {
        chosen = i;
        break;
      }
    }
  }
  Choice c;
  c.stream = entries[chosen].url;
  // Backups keep the order from high to low bitrate, so they may include streams above the chosen
  // quality's limit.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == chosen) continue;
    if (!c.backups.empty() && c.backups.back() == entries[i].url) continue;
    c.backups.push_back(entries[i].url);
  }
  return c;
}

void sort_by_bitrate(std::vector<resolve::KuaishouStreamEntry>& entries) {
  // The stable sort keeps the document's order among equal bitrates, so the stream listed first
  // wins a tie in `choose`.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.bitrate > b.bitrate; });
}

model::ResolveResult shape(const Author& author, std::string_view page_url,
                           std::string_view room_name) {
  // Fills what the three outcomes have in common. The live and verification flags keep their
  // defaults here, and each caller sets what its outcome needs. The room's own name is used only
  // when the page gives a blank one.
  model::ResolveResult r;
  r.platform = "kuaishou";
  r.live_page_url = std::string(page_url);
  r.room_name = blank(author.name) ? std::string(room_name) : author.name;
  r.account_id = author.id;
  r.avatar_url = author.avatar;
  return r;
}

model::ResolveResult private_result(const Author& a, std::string_view url, std::string_view name) {
  // A private room is a value and not an error: the reader did get a clear answer, and callers
  // must look at `needs_verification` before they treat a result that is not live as offline.
  auto r = shape(a, url, name);
  r.needs_verification = true;
  r.message = std::string(kPrivateText);
  return r;
}

model::ResolveResult offline_result(const Author& a, std::string_view url, std::string_view name) {
  auto r = shape(a, url, name);
  r.message = "未开播";
  return r;
}

model::ResolveResult live_result(const Author& a, std::string_view url, std::string_view name,
                                 Choice choice, const Value* session, const Value* poster) {
  auto r = shape(a, url, name);
  r.live = true;
  r.stream_url = std::move(choice.stream);
  r.backup_urls = std::move(choice.backups);
  r.live_session_id = session_key(session);
  r.cover_url = kuaishou_image_url(poster);
  r.message = "直播中";
  return r;
}

bool on_kuaishou_domain(std::string_view host) {
  const std::string h = resolve::text::ascii_lower(host);
  const std::string_view d = resolve::hosts::kKuaishouDomain;
  // Accepts the domain itself or a true subdomain. The dot test refuses hosts that merely end in
  // the same letters: with a domain of 12 characters and a host of 17, the character at 17 - 12 -
  // 1 = 4 must be the dot after a four-letter label. The size test keeps that index from wrapping.
  return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

// One entry with a parseable http or https address is enough. The probe reader uses this to let
// playable streams outweigh signs of a verification step.
bool has_http_url(const Value* representations) {
  if (!representations || !representations->is_array()) return false;
  for (const Value& e : *representations) {
    const Value* u = member(&e, "url");
    if (!u || !u->is_string()) continue;
    auto parsed = resolve::url::Url::parse(u->get_ref<const std::string&>());
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) return true;
  }
  return false;
}

}  // namespace

std::string kuaishou_image_url(const base::json::Value* value) {
  const std::string s = text_or_empty(value);
  if (s.size() < 2) return "";
  if (s.starts_with("//")) return "https:" + s;
  if (s.starts_with("http://") || s.starts_with("https://")) return s;
  return "";
}

bool json_number_or_bool(const base::json::Value* value) {
  if (!value) return false;
  // Unsigned values are tested before signed ones, so a number beyond the signed 64-bit range is
  // not squeezed into it and read as negative. Strings are compared whole, without trimming, and
  // fractional numbers fall through to false.
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    const std::string lower = resolve::text::ascii_lower(s);
    return lower == "1" || lower == "true" || lower == "live" || lower == "online" || s == "直播中";
  }
  return false;
}

base::Result<model::ResolveResult> parse_kuaishou_page_state(std::string_view page,
                                                             std::string_view page_url,
                                                             std::string_view quality,
                                                             std::string_view room_name) {
  // Compiled once, on the first call, and reused by later ones.
  static const resolve::regex::Regex assignment =
      resolve::regex::Regex::must(R"(window\.__INITIAL_STATE__\s*=\s*)");
  const auto found = assignment.find(page);
  if (!found) return base::fail("快手页面缺少直播状态");
  const std::string_view rest = page.substr(found->groups[0].end);
  if (blank(rest)) return base::fail("快手页面结构已变化");
  // The object is followed by more script: read one value and stop there.
  Value state;
  try {
    // Extraction from a stream stops after one value, whereas parsing the whole text would fail on
    // the script that follows. Malformed JSON throws, and the handler turns that into an error
    // result.
    std::istringstream in{std::string(rest)};
    in >> state;
  } catch (const std::exception& e) {
    return base::fail(std::string("快手直播状态解析失败: ") + e.what());
  }
  const Value* list = member(member(&state, "liveroom"), "playList");
  const Value* item = list && list->is_array() && !list->empty() ? &(*list)[0] : nullptr;
  if (!item) return base::fail("快手页面未返回主播直播状态");
  // Tested before the stream and the author, so that an error page which also names an author as
  // not living is not reported as offline.
  if (has_content(member(item, "errorType"))) return base::fail(std::string(kAbnormalText));
  const Author author = read_author(member(item, "author"));
  const Value* stream = member(item, "liveStream");
  if (stream && !stream->is_null()) {
    // A private room returns before its streams are looked at, even if the page lists some.
    if (json_number_or_bool(member(stream, "privateLive"))) {
      return private_result(author, page_url, room_name);
    }
    const Value* play_urls = member(stream, "playUrls");
    // The h264 list, whenever the page has it at all, even as null.
    const Value* representations =
        member(member(member(play_urls, "h264"), "adaptationSet"), "representation");
    if (!representations) {
      // Without an h264 list, the first play entry is used. `playUrls` may be an array or an
      // object with the key "0", and both shapes lead to the same lookup.
      const Value* first = play_urls && play_urls->is_array() && !play_urls->empty()
                               ? &(*play_urls)[0]
                               : member(play_urls, "0");
      representations = member(member(first, "adaptationSet"), "representation");
    }
    std::vector<resolve::KuaishouStreamEntry> entries;
    if (representations && representations->is_array()) {
      for (const Value& e : *representations) {
        auto entry = resolve::kuaishou_page_stream_entry(e);
        if (!entry) continue;
        // The first entry with a given address is kept, whatever bitrate a later copy states.
        const bool seen = std::any_of(entries.begin(), entries.end(),
                                      [&](const auto& x) { return x.url == entry->url; });
        if (!seen) entries.push_back(std::move(*entry));
      }
    }
    // A stream object without a usable address is an error: it contradicts an offline answer but
    // gives nothing to record.
    if (entries.empty()) return base::fail("快手页面已显示开播，但没有返回可录制的视频流");
    sort_by_bitrate(entries);
    return live_result(author, page_url, room_name, choose(entries, quality), member(stream, "id"),
                       member(stream, "poster"));
  }
  // Offline needs both an identified author and an explicit no in `living`. An empty or restricted
  // page has neither and falls through to the error.
  if (author.identified && tristate(author.living) == resolve::Tristate::no) {
    return offline_result(author, page_url, room_name);
  }
  return base::fail("快手页面未返回直播流，可能处于临时访问限制");
}

bool kuaishou_probe_needs_verification(const base::json::Value& probe) {
  const Value* flag = member(&probe, "verification");
  if (flag && flag->is_boolean() && flag->get<bool>()) return true;
  const std::string body = resolve::text::ascii_lower(text_or_empty(member(&probe, "bodyText")));
  // The body was lowered for ASCII only, so the English phrases must be written in lower case
  // here, while the Chinese ones match as they are.
  for (std::string_view phrase : {"请完成安全验证", "请完成验证", "拖动滑块", "滑动验证",
                                  "完成拼图", "captcha required", "complete the captcha"}) {
    if (body.find(phrase) != std::string::npos) return true;
  }
  const Value* error_type = member(&probe, "errorType");
  // `errorType` can be of any JSON type, so its serialised text is searched.
  if (has_content(error_type)) return resolve::mentions_manual_verification(error_type->dump());
  return false;
}

bool kuaishou_page_matches_user(const base::json::Value& probe,
                                std::string_view expected_room_url) {
  const auto shown = logins::kuaishou::canonical_source(text_or_empty(member(&probe, "pageUrl")));
  const auto expected = logins::kuaishou::canonical_source(expected_room_url);
  // Both addresses must reduce to a canonical page; two unreadable ones do not count as a match.
  return shown && expected && *shown == *expected;
}

base::Result<model::ResolveResult> parse_kuaishou_probe(const base::json::Value& probe,
                                                        std::string_view page_url,
                                                        std::string_view quality,
                                                        std::string_view room_name) {
  if (!on_kuaishou_domain(text_or_empty(member(&probe, "host")))) {
    return base::fail("快手 WebView2 页面跳转到了非快手域名");
  }
  const Value* ready = member(&probe, "ready");
  if (!ready || !ready->is_boolean() || !ready->get<bool>())
    return base::fail("快手 WebView2 页面仍在加载");
  const Value* representations = member(&probe, "representations");
  // Verification wording alone does not fail the reading when a playable address is present, since
  // such a page can still be recorded. This stands before the `errorType` test so that the user
  // gets the more specific advice.
  if (!has_http_url(representations) && kuaishou_probe_needs_verification(probe)) {
    return base::fail("快手检测暂未确认，需要手动验证；请到“快手验证”打开官方页面完成滑块");
  }
  if (has_content(member(&probe, "errorType"))) return base::fail(std::string(kAbnormalText));
  const Author author = read_author(member(&probe, "author"));
  const Value* is_private = member(&probe, "privateLive");
  // Only a real boolean true counts here, unlike in the page-state reader, which also accepts
  // numbers and words.
  if (is_private && is_private->is_boolean() && is_private->get<bool>()) {
    return private_result(author, page_url, room_name);
  }
  std::vector<resolve::KuaishouStreamEntry> entries;
  if (representations && representations->is_array()) {
    for (const Value& e : *representations) {
      if (auto entry = resolve::kuaishou_probe_stream_entry(e))
        entries.push_back(std::move(*entry));
    }
  }
  sort_by_bitrate(entries);
  // Only neighbours are compared, so this has to follow the sort, which brings copies with equal
  // bitrates closer together.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.url == b.url; }),
                entries.end());
  if (!entries.empty()) {
    return live_result(author, page_url, room_name, choose(entries, quality),
                       member(&probe, "liveSessionId"), member(&probe, "poster"));
  }
  if (author.identified && tristate(author.living) == resolve::Tristate::no) {
    return offline_result(author, page_url, room_name);
  }
  const std::string body = resolve::text::ascii_lower(text_or_empty(member(&probe, "bodyText")));
  // These words are looser than those tested earlier and could occur on an ordinary page. At this
  // point neither a stream nor an offline answer was found, so a match only changes the wording of
  // the error.
  for (std::string_view phrase : {"验证", "访问频繁", "网络异常", "risk", "captcha"}) {
    if (body.find(phrase) != std::string::npos) {
      return base::fail(
          "快手检测暂未确认，官方页面要求安全验证；可进入“快手验证”由本人完成，不强制登录");
    }
  }
  return base::fail("快手 WebView2 页面没有返回可录制直播流");
}

}  // namespace plumacast::sites::kuaishou
