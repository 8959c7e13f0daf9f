/*
 * Builds a Douyin room record from either of two sources. The web path loads the live page and
 * digs the room state out of JSON embedded in its scripts, while the app path takes a share or
 * user link, follows a short link if needed, and asks a JSON interface. Both end in room_data, so
 * the two give records of the same shape. Stream tables are read for live rooms only, and the
 * orientation given at construction decides which tables are tried first.
 */
#include "linkscout/streams/douyin.hpp"

#include <array>
#include <optional>
#include <random>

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

// Pairs a key of the reply's address tables with the quality label shown for it. The same key is
// looked up in the FLV and the HLS table.
struct Level {
  std::string_view key, label;
};
// The order here is the order of the resulting variants. Levels in the reply that are not listed
// here are ignored.
constexpr std::array<Level, 4> kLevels = {
    {{"FULL_HD1", "蓝光"}, {"HD1", "超清"}, {"SD1", "高清"}, {"SD2", "标清"}}};

// Joins the FLV and HLS tables by level and drops levels with no line in either. If FLV has HD1
// and HLS has HD1 and SD1, the result is 超清 with both lines, then 高清 with HLS only.
std::vector<Variant> table_variants(const Value& tables) {
  const Value empty = Value::object();
  const Value* flv = reply::object(tables, "flv_pull_url");
  const Value* hls = reply::object(tables, "hls_pull_url_map");
  // Either table may be missing. The empty mapping takes its place, so the other one still yields
  // variants.
  if (flv == nullptr) flv = &empty;
  if (hls == nullptr) hls = &empty;
  std::vector<Variant> out;
  for (const auto& level : kLevels) {
    Variant v;
    v.quality = std::string(level.label);
    if (auto f = stream_line(reply::text(*flv, level.key))) v.flv.push_back(*f);
    if (auto h = stream_line(reply::text(*hls, level.key))) v.hls.push_back(*h);
    if (!v.flv.empty() || !v.hls.empty()) out.push_back(std::move(v));
  }
  return out;
}

constexpr std::array<std::string_view, 1> kCookieDomains = {
    plumacast::resolve::hosts::kDouyinDomain};

// The page's nonce cookie: 21 hexadecimal digits of its own choosing.
std::string nonce() {
  // One generator per thread, seeded at that thread's first use, so concurrent fetches need no
  // lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 16 divides the generator's 64-bit range evenly, so the remainder favours no digit.
  for (int i = 0; i < 21; ++i) out += kHex[random() % 16];
  return out;
}

// Spelled out as ASCII ranges, so the result does not depend on the locale or on the sign of char.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The room state the live page pushes in its scripts: the last
// self.__pace_f.push([<n>,"<id>:<JSON>"]) text that names both "state"
// and "streamStore", whose JSON is a list holding one {"state": …}.
std::optional<Value> pushed_state(std::string_view page) {
  constexpr std::string_view kPush = "self.__pace_f.push([";
  constexpr std::string_view kEnd = "\"])</script>";
  std::optional<std::string> last;
  std::size_t at = 0;
  // Walks over the pushes and keeps the latest match. The position moves past the marker at once,
  // so every continue below makes progress.
  while ((at = page.find(kPush, at)) != std::string_view::npos) {
    at += kPush.size();
    std::size_t p = at;
    while (p < page.size() && page[p] >= '0' && page[p] <= '9') ++p;
    // Needs at least one digit, then a comma and an opening quote. The length test comes before
    // both character reads, so a page cut off here is not read past its end.
    if (p == at || p + 1 >= page.size() || page[p] != ',' || page[p + 1] != '"') continue;
    const std::size_t end = page.find(kEnd, p + 1);
    // With no closing sequence after this point, later pushes cannot have one either. The search
    // stops, but a match found earlier is still used.
    if (end == std::string_view::npos) break;
    // The slice runs from the opening quote at p + 1 to the closing quote at end, both included,
    // which makes it a complete JSON string literal. Parsing it undoes the escapes.
    auto literal = plumacast::base::json::parse(page.substr(p + 1, end + 1 - (p + 1)));
    // Resumes behind this text even if it failed to parse, so a push marker inside the string is
    // not taken for a new push.
    at = end;
    if (!literal || !literal->is_string()) continue;
    const auto& text = literal->get_ref<const std::string&>();
    // A plain substring test that picks the candidate without parsing each push as JSON. The
    // structure is checked only for the last match, with no return to an earlier one if that
    // fails.
    if (text.find("state") != std::string::npos && text.find("streamStore") != std::string::npos) {
      last = text;
    }
  }
  if (!last) return std::nullopt;
  // Splits at the colon after the leading id, not at those inside the JSON: for c:[{"state":{}}]
  // colon is 1 and parsing starts at the bracket. An empty id or any other character before the
  // colon means no state.
  std::size_t colon = 0;
  while (colon < last->size() && word_char((*last)[colon])) ++colon;
  if (colon == 0 || colon >= last->size() || (*last)[colon] != ':') return std::nullopt;
  auto list = plumacast::base::json::parse(std::string_view(*last).substr(colon + 1),
                                           plumacast::base::json::Repeats::last_wins);
  if (!list || !list->is_array()) return std::nullopt;
  // Points into the parsed list. A second item with "state" makes the choice ambiguous and gives
  // no result, rather than picking one.
  const Value* state = nullptr;
  for (const auto& item : *list) {
    if (!item.is_object() || !item.contains("state")) continue;
    if (state != nullptr) return std::nullopt;
    state = &item["state"];
  }
  if (state == nullptr || !state->is_object()) return std::nullopt;
  // Returns a copy, which is needed because the list that holds the state ends with this function.
  return *state;
}

class Douyin final : public PlatformResolver {
 public:
  explicit Douyin(int orientation) : PlatformResolver("douyin"), orientation_(orientation) {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    auto rid = room_address::douyin_web_rid(address);
    if (!rid) return plumacast::base::fail(rid.error());
    http::Request request;
    request.address =
        "https://" + std::string(plumacast::resolve::hosts::kDouyinLiveSite) + "/" + *rid;
    request.timeout = timeout;
    request.headers = {{"Accept", "text/html"}};
    request.cookies = "__ac_nonce=" + nonce();
    request.cookie_domains = kCookieDomains;
    auto page = http::text(request);
    if (!page) return plumacast::base::fail(page.error());
    auto state = pushed_state(*page);
    // The page was delivered but holds no usable state, so the message is worked out from the page
    // text itself.
    if (!state) return plumacast::base::fail(page_state::missing_state_message(*page));
    const Value* info = reply::at(*state, {"roomStore", "roomInfo"});
    // The two failures differ: a missing roomInfo means the page was not understood, whereas a
    // roomInfo without a room means that the room does not exist.
    if (info == nullptr || !info->is_object())
      return plumacast::base::fail(std::string(http::kUnreadable));
    const Value* room = reply::member(*info, "room");
    if (room == nullptr || room->is_null())
      return plumacast::base::fail(std::string(http::kRoomUnknown));
    return room_data(
        *room, "https://" + std::string(plumacast::resolve::hosts::kDouyinLiveSite) + "/" + *rid);
  }

  plumacast::base::Result<Value> app_fetch(std::string_view address, Timeout timeout) override {
    // Covers both the optional short link request and the interface request, so following a link
    // uses up part of the same timeout.
    const http::Deadline deadline(timeout);
    std::string target(plumacast::base::text::trim(address));
    auto u = plumacast::resolve::url::Url::parse(target);
    if (!u || (u->scheme() != "https" && u->scheme() != "http"))
      return plumacast::base::fail(invalid_link());
    // A short link carries no ids of its own, so it is requested and the address it ends at
    // replaces u. Other links are read without an extra request.
    if (u->host_or_empty() == plumacast::resolve::hosts::kDouyinShortLinkHost) {
      http::Request share;
      share.address = target;
      share.timeout = deadline.left();
      share.redirect = plumacast::resolve::net::douyin_redirect_policy;
      auto page = http::page(share);
      if (!page) return plumacast::base::fail(page.error());
      u = plumacast::resolve::url::Url::parse(page->final_url);
      if (!u) return plumacast::base::fail(invalid_link());
    }
    // Comes after the short link step so that it also covers the address a redirect led to.
    if (!http::host_in(u->host_or_empty(), plumacast::resolve::hosts::kDouyinDomain) &&
        !http::host_in(u->host_or_empty(), plumacast::resolve::hosts::kDouyinShareDomain)) {
      return plumacast::base::fail(invalid_link());
    }
    std::string room_id, sec_uid;
    // Bound only now because u may have been replaced above, and a reference taken earlier would
    // not belong to the new address.
    const auto& segments = u->path_segments();
    for (const auto& [name, value] : u->query_pairs()) {
      // The first non-empty sec_user_id counts, and repeats are ignored.
      if (name == "sec_user_id" && sec_uid.empty()) sec_uid = value;
    }
    // A user path overrides the id from the query, while a share path adds a room id beside it.
    // For example, /share/live/123?sec_user_id=abc gives room_id "123" and sec_uid "abc", and both
    // are sent.
    if (segments.size() >= 2 && segments[0] == "user") {
      sec_uid = segments[1];
    } else if (segments.size() >= 3 && segments[0] == "share" && segments[1] == "live") {
      room_id = segments[2];
    }
    // Both ids are joined into the request address without encoding, so their characters are
    // checked first. Either may be empty, but not both.
    const bool room_ok =
        room_id.empty() || room_id.find_first_not_of("0123456789") == std::string::npos;
    const bool sec_ok = sec_uid.empty() || plumacast::resolve::text::is_id_text(sec_uid, 1, 128);
    if ((room_id.empty() && sec_uid.empty()) || !room_ok || !sec_ok)
      return plumacast::base::fail(invalid_link());
    http::Request request;
    request.address =
        "https://" + std::string(plumacast::resolve::hosts::kDouyinAppApiHost) +
        "/webcast/room/reflow/info/?type_id=0&live_id=1&app_id=1128&room_id=" + room_id +
        "&sec_user_id=" + sec_uid;
    request.timeout = deadline.left();
    request.headers = {{"Accept", "application/json"}};
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    // On success this points into reply, which therefore has to outlive data and room.
    auto data = answered_data(*reply);
    if (!data) return plumacast::base::fail(data.error());
    const Value* room = reply::member(**data, "room");
    if (room == nullptr || room->is_null())
      return plumacast::base::fail(std::string(http::kRoomUnknown));
    // The given link is the fallback. When the owner has a well-formed web_rid, the record gets
    // the live page address instead, in the same form that the web path produces.
    std::string live_url(plumacast::base::text::trim(address));
    if (const Value* owner = reply::object(*room, "owner")) {
      const std::string rid = reply::id_text(*owner, "web_rid");
      if (plumacast::resolve::text::is_id_text(rid, 1, 64)) {
        live_url = "https://" + std::string(plumacast::resolve::hosts::kDouyinLiveSite) + "/" + rid;
      }
    }
    return room_data(*room, live_url);
  }

 private:
  static std::string invalid_link() { return std::string(http::kStreamStep) + "抖音链接无效"; }

  // The reply's "data" once its status says the request was served.
  static plumacast::base::Result<const Value*> answered_data(const Value& reply) {
    // Anything but an integer 0 counts as unreadable, and a missing code is not taken for success.
    const Value* code = reply::member(reply, "status_code");
    if (code == nullptr || !code->is_number_integer() || code->get<std::int64_t>() != 0) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const Value* data = reply::object(reply, "data");
    if (data == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));
    return data;
  }

  plumacast::base::Result<Value> room_data(const Value& room, const std::string& live_url) const {
    if (!room.is_object()) return plumacast::base::fail(std::string(http::kUnreadable));
    // The status must be one of the two given values, 2 for live and 4 for ended. A failure here
    // fails the fetch instead of passing the room off as offline.
    auto word = reply::live_word(room, "status", 2, 4);
    if (!word) return plumacast::base::fail(word.error());
    const bool live = *word;
    Value out = Value::object();
    out["is_live"] = live;
    // Fetched without requiring a mapping, so that an owner of the wrong type can still be told
    // from an absent one at the end.
    const Value* owner = reply::member(room, "owner");
    if (owner != nullptr && owner->is_object()) {
      out["anchor_name"] = reply::text(*owner, "nickname");
    }
    out["title"] = reply::text(room, "title");
    out["live_url"] = live_url;
    const std::string id = reply::id_text(room, "id_str");
    // The room's id names a session only while it is live, so an offline record has no such key.
    // An id of "77" becomes "douyin:77".
    if (live && !id.empty()) out["live_session_id"] = "douyin:" + id;
    if (owner != nullptr && owner->is_object()) {
      if (const std::string uid = reply::id_text(*owner, "id_str"); !uid.empty()) {
        out["account_id"] = uid;
      }
    }
    if (live) {
      std::vector<Variant> variants;
      if (const Value* tables = reply::object(room, "stream_url")) {
        // Only orientation 2 looks at the portrait tables. If they are missing or yield no line,
        // the general tables are used, so a portrait request still gets a stream where one exists.
        if (orientation_ == 2) {
          if (const Value* portrait = reply::object(*tables, "portrait")) {
            variants = table_variants(*portrait);
          }
        }
        if (variants.empty()) variants = table_variants(*tables);
      }
      // Written for a live room even when no line was found, so a live record has this key and an
      // offline one does not.
      out["variants"] = variants_value(variants);
    }
    // As the reply has it: an owner that is not a record is the reply's
    // fault, which the profile lookup reports.
    if (owner != nullptr && !owner->is_null()) out["owner"] = *owner;
    return out;
  }

  // Set once at construction and read only in room_data. Values other than 2 behave alike.
  int orientation_;
};

}  // namespace

// The orientation is fixed for the life of the resolver, so a caller that wants the other one has
// to make another.
std::unique_ptr<Resolver> make_douyin_resolver(int orientation) {
  return std::make_unique<Douyin>(orientation);
}

}  // namespace linkscout::streams
