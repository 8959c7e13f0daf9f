/*
 * Finds out whether a Rednote live room is on air and where its streams are. Both fetches start a
 * deadline, get the room id from room_id (which requests the page behind a short link when it has
 * to), and spend the time left on one more request. app_fetch asks the share_info call and builds
 * a record from its answer, while app_fetch_raw hands back the state of the room page as it was
 * read. The first step that fails ends the fetch with that step's message, and no state is kept
 * between calls.
 */
#include "linkscout/streams/rednote.hpp"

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

std::string rednote_site() {
  return "https://" + std::string(plumacast::resolve::hosts::kRednoteWebSite);
}

// Decides whether room_id may send its extra request; an address on a host outside this list is
// never fetched to see where it leads.
bool is_short_link(const plumacast::resolve::url::Url& u) {
  for (std::string_view host : plumacast::resolve::hosts::kRednoteShortLinkHosts) {
    if (http::host_in(u.host_or_empty(), host)) return true;
  }
  return false;
}

class Rednote final : public PlatformResolver {
 public:
  Rednote() : PlatformResolver("rednote") {}

  plumacast::base::Result<Value> app_fetch(std::string_view address, Timeout timeout) override {
    // Started before room_id, since a short link costs a request of its own; the share_info
    // request gets only the time left after it.
    const http::Deadline deadline(timeout);
    auto room = room_id(address, deadline);
    if (!room) return plumacast::base::fail(room.error());
    http::Request request;
    // The id needs no escaping here: rednote_room lets through nothing but 1 to 32 digits.
    request.address =
        rednote_site() + "/api/sns/red/live/app/v1/ecology/outside/share_info?room_id=" + *room;
    request.timeout = deadline.left();
    request.headers = {{"Accept", "application/json"}};
    auto reply = http::json(request);
    if (!reply) return plumacast::base::fail(reply.error());
    const Value* code = reply::member(*reply, "code");
    if (code == nullptr || !code->is_number_integer())
      return plumacast::base::fail(std::string(http::kUnreadable));
    // A refusal without a text "msg" gives "" here, which refusal_message reports as an unreadable
    // reply.
    if (code->get<std::int64_t>() != 0)
      return plumacast::base::fail(reply::refusal_message(reply::text(*reply, "msg")));
    const Value* data = reply::object(*reply, "data");
    const Value* info = data != nullptr ? reply::object(*data, "room") : nullptr;
    // Past this test `data` is not null either, because `info` can only come from it; the read of
    // "host_info" below relies on that.
    if (info == nullptr) return plumacast::base::fail(std::string(http::kUnreadable));
    // 1 is live and 2 is ended. Any other word, such as 3 or the text "1", fails the fetch, so an
    // unknown state is not passed off as offline.
    auto word = reply::live_word(*info, "live_status", 1, 2);
    if (!word) return plumacast::base::fail(word.error());
    const bool live = *word;
    // The streamer record is optional, so a reply without it still succeeds and each use below
    // tests it first.
    const Value* host = reply::member(*data, "host_info");

    Value out = Value::object();
    out["is_live"] = live;
    if (host != nullptr && host->is_object()) out["anchor_name"] = reply::text(*host, "nickname");
    out["title"] = reply::text(*info, "name");
    out["live_url"] = rednote_site() + "/livestream/" + *room;
    if (live) out["live_session_id"] = "rednote:" + *room;
    if (host != nullptr && host->is_object()) {
      if (const std::string uid = reply::id_text(*host, "user_id"); !uid.empty()) {
        out["account_id"] = uid;
      }
    }
    if (live) {
      Variant v;
      v.quality = "原画";
      // Without "pull_url" a live room still hands one variant to variants_value, with both lists
      // empty.
      if (const Value* pull = reply::object(*info, "pull_url")) {
        if (auto flv = stream_line(reply::text(*pull, "flv"))) v.flv.push_back(*flv);
        if (auto hls = stream_line(reply::text(*pull, "hls"))) v.hls.push_back(*hls);
      }
      out["variants"] = variants_value({v});
    }
    if (host != nullptr && !host->is_null()) out["host_info"] = *host;
    return out;
  }

  plumacast::base::Result<Value> app_fetch_raw(std::string_view address, Timeout timeout) override {
    const http::Deadline deadline(timeout);
    auto room = room_id(address, deadline);
    if (!room) return plumacast::base::fail(room.error());
    http::Request request;
    request.address = rednote_site() + "/livestream/" + *room;
    request.timeout = deadline.left();
    request.headers = {{"Accept", "text/html"}};
    request.redirect = plumacast::resolve::net::rednote_redirect_policy;
    auto state = page_state::fetch(request, "window.__INITIAL_STATE__");
    if (!state) return plumacast::base::fail(state.error());
    // A page state may also be a list, which is refused here.
    if (!state->is_object()) return plumacast::base::fail(std::string(http::kUnreadable));
    return std::move(*state);
  }

 private:
  // The room of a live page, or of the page a short link leads to.
  static plumacast::base::Result<std::string> room_id(std::string_view address,
                                                      const http::Deadline& deadline) {
    // The address is tried as a live page first, which costs no request. If it is no short link
    // either, this first failure is what the caller gets.
    auto room = room_address::rednote_room(address);
    if (room) return room;
    auto u = plumacast::resolve::url::Url::parse(plumacast::base::text::trim(address));
    if (!u || u->scheme() != "https" || !is_short_link(*u)) return room;
    http::Request share;
    share.address = u->serialize();
    share.timeout = deadline.left();
    share.redirect = plumacast::resolve::net::rednote_redirect_policy;
    auto page = http::page(share);
    if (!page) return plumacast::base::fail(page.error());
    // The landing address passes the same check as a pasted one, so a short link that ends on a
    // note page fails as an invalid address.
    return room_address::rednote_room(page->final_url);
  }
};

}  // namespace

std::unique_ptr<Resolver> make_rednote_resolver() {
  return std::make_unique<Rednote>();
}

}  // namespace linkscout::streams
