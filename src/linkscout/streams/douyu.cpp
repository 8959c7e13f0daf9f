#include "linkscout/streams/douyu.hpp"

#include <algorithm>
#include <chrono>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/page_state.hpp"
#include "linkscout/streams/reply.hpp"
#include "linkscout/streams/room_address.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams {

namespace {

std::string douyu_site() {
  return "https://" + std::string(plumacast::resolve::hosts::kDouyuWebSite);
}

std::int64_t integer(const Value& mapping, std::string_view key, std::int64_t fallback) {
  const Value* v = reply::member(mapping, key);
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
}

class Douyu final : public PlatformResolver {
 public:
  Douyu() : PlatformResolver("douyu") {}

  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override {
    const http::Deadline deadline(timeout);
    auto room = room_address::douyu_room(address);
    if (!room) {
      auto topic = room_address::douyu_topic(address);
      if (!topic) return plumacast::base::fail(room.error());
      room = topic_room(*topic, deadline.left());
      if (!room) return plumacast::base::fail(room.error());
    }
    http::Request request;
    request.address = douyu_site() + "/betard/" + *room;
    request.timeout = deadline.left();
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* info = reply::object(*reply, "room");
    if (info == nullptr) {
      if (reply::member(*reply, "error") != nullptr)
        return plumacast::base::fail(std::string(http::kRoomUnknown));
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const std::int64_t show = integer(*info, "show_status", 0);
    if (show != 1 && show != 2) return plumacast::base::fail(std::string(http::kUnreadable));
    // The play service knows a room by its number only; an alias address
    // names the same room by its text.
    const std::int64_t number = integer(*info, "room_id", 0);
    if (number <= 0) return plumacast::base::fail(std::string(http::kUnreadable));
    const std::string id = std::to_string(number);
    bool live = show == 1 && integer(*info, "videoLoop", 0) == 0;

    Value out = Value::object();
    out["is_live"] = live;
    out["anchor_name"] = reply::text(*info, "nickname");
    out["title"] = reply::text(*info, "room_name");
    out["live_url"] = douyu_site() + "/" + *room;
    if (const std::string uid = reply::id_text(*info, "owner_uid"); !uid.empty()) {
      out["account_id"] = uid;
    }
    if (live) {
      const std::string start = reply::id_text(*info, "show_time");
      if (!start.empty()) out["live_session_id"] = "douyu:" + id + ":" + start;
      auto variants = play_variants(id, deadline.left());
      if (!variants) return plumacast::base::fail(variants.error());
      if (variants->empty()) {
        out["is_live"] = false;
        out.erase("live_session_id");
      } else {
        out["variants"] = variants_value(*variants);
      }
    }
    if (const Value* avatar = reply::object(*info, "avatar")) {
      // {"big": …} is a shape the profile lookup does not read.
      if (std::string big = reply::text(*avatar, "big"); !big.empty()) out["avatar"] = big;
    }
    out["room"] = *info;
    return out;
  }

 private:
  // The room a topic page shows: the number its script sets as
  // $ROOM.room_id.
  static plumacast::base::Result<std::string> topic_room(const std::string& topic,
                                                         Timeout timeout) {
    http::Request request;
    request.address = douyu_site() + "/t/" + topic;
    request.timeout = timeout;
    request.headers = {{"Accept", "text/html"}};
    auto page = http::text(request);
    if (!page) return plumacast::base::fail(page.error());
    constexpr std::string_view kMarker = "$ROOM.room_id";
    for (std::size_t at = page->find(kMarker); at != std::string::npos;
         at = page->find(kMarker, at + 1)) {
      std::size_t i = page->find_first_not_of(" \t", at + kMarker.size());
      if (i == std::string::npos || (*page)[i] != '=') continue;
      i = page->find_first_not_of(" \t", i + 1);
      if (i == std::string::npos) break;
      const std::size_t end = page->find_first_not_of("0123456789", i);
      const std::string number = page->substr(i, end == std::string::npos ? end : end - i);
      if (!number.empty() && number.size() <= 20 && number.find_first_not_of('0') != number.npos) {
        return number;
      }
    }
    return plumacast::base::fail(page_state::missing_state_message(*page));
  }

  // The device id streamlink's plugin sends; the service issues the
  // signing values for it.
  static constexpr std::string_view kDeviceId = "10000000000000000000000000001501";
  // More rounds than any page asks are no signing values.
  static constexpr std::int64_t kMaxRounds = 1000;

  // One signed play call for `rate`: its reply's "data", or nothing when the
  // service says the room is not streaming.
  static plumacast::base::Result<std::optional<Value>> play(const std::string& room,
                                                            std::int64_t rate, Timeout timeout) {
    const http::Deadline deadline(timeout);
    http::Request issue;
    issue.address =
        douyu_site() + "/wgapi/livenc/liveweb/websec/getEncryption?did=" + std::string(kDeviceId);
    issue.timeout = timeout;
    auto issued = http::json(issue);
    if (!issued) return plumacast::base::fail(issued.error());
    const Value* values = reply::object(*issued, "data");
    if (integer(*issued, "error", 1) != 0 || values == nullptr) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const std::string key = reply::text(*values, "key");
    const std::string enc_data = reply::text(*values, "enc_data");
    const Value* rand = reply::member(*values, "rand_str");
    const std::int64_t rounds = integer(*values, "enc_time", -1);
    if (key.empty() || enc_data.empty() || rand == nullptr || !rand->is_string() || rounds < 0 ||
        rounds > kMaxRounds) {
      return plumacast::base::fail(std::string(http::kUnreadable));
    }
    const std::string tt = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    std::string f = rand->get<std::string>();
    for (std::int64_t i = 0; i < rounds; ++i) f = plumacast::resolve::text::md5_hex(f + key);
    const std::string suffix = integer(*values, "is_special", 0) == 1 ? "" : room + tt;
    const std::string auth = plumacast::resolve::text::md5_hex(f + key + suffix);

    http::Request request;
    request.address = douyu_site() + "/lapi/live/getH5PlayV1/" + room;
    request.timeout = deadline.left();
    request.body = "enc_data=" + plumacast::resolve::url::form_encode(enc_data) + "&tt=" + tt +
                   "&did=" + std::string(kDeviceId) + "&auth=" + auth +
                   "&cdn=&rate=" + std::to_string(rate) + "&hevc=0&fa=0&ive=0";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const std::int64_t error = integer(*reply, "error", 1);
    if (error == -5) return std::optional<Value>();
    const Value* data = reply::object(*reply, "data");
    if (error != 0 || data == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));
    return std::optional<Value>(*data);
  }

  static std::optional<std::string> flv(const Value& data) {
    const std::string base = reply::text(data, "rtmp_url");
    const std::string tail = reply::text(data, "rtmp_live");
    if (base.empty() || tail.empty()) return std::nullopt;
    return stream_line(base + "/" + tail);
  }

  // Nothing when the platform says the room is not streaming after all.
  static plumacast::base::Result<std::vector<Variant>> play_variants(const std::string& room,
                                                                     Timeout timeout) {
    const http::Deadline deadline(timeout);
    auto source = play(room, 0, timeout);
    if (!source) return plumacast::base::fail(source.error());
    if (!*source) return std::vector<Variant>{};
    const Value& data = **source;
    std::vector<Variant> out;
    Variant best;
    best.quality = "原画";
    std::vector<std::pair<std::int64_t, const Value*>> others;  // bit rate, entry
    if (const Value* rates = reply::array(data, "multirates")) {
      for (const auto& rate : *rates) {
        if (!rate.is_object()) continue;
        if (integer(rate, "rate", -1) == 0) {
          if (std::string name = reply::text(rate, "name"); !name.empty()) best.quality = name;
        } else if (integer(rate, "rate", -1) > 0) {
          others.emplace_back(integer(rate, "bit", 0), &rate);
        }
      }
    }
    if (auto line = flv(data)) best.flv.push_back(*line);
    out.push_back(std::move(best));
    std::stable_sort(others.begin(), others.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [bit, entry] : others) {
      auto more = play(room, integer(*entry, "rate", 0), deadline.left());
      if (!more || !*more) continue;
      Variant v;
      v.quality = reply::text(*entry, "name");
      if (auto line = flv(**more)) v.flv.push_back(*line);
      if (!v.flv.empty()) out.push_back(std::move(v));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_douyu_resolver() {
  return std::make_unique<Douyu>();
}

}  // namespace linkscout::streams
