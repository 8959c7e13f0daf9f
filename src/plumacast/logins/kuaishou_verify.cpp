/*
 * Keeps a bounded, process-wide list of each room's last fetch status and supplies base `Services`
 * answers that amount to having no session. A status report updates the room's entry under the
 * mutex, and a change of settled outcome may produce an event. That event reaches the writer after
 * the mutex is released. Readers get a copy of the list, so they never hold references into it.
 */
#include "plumacast/logins/kuaishou_verify.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::kuaishou_verify {

namespace {

// At most this many rooms are listed; the room seen longest ago goes first.
constexpr std::size_t kFetchStatusRooms = 1024;

struct RoomEntry {
  model::FetchStatus status;
  // The last outcome other than "fetching", which every check shows first:
  // a row is written only when the outcome itself changes.
  std::optional<std::pair<std::string, std::string>> settled;
};

// `mutex` guards both the list and the writer.
struct FetchLog {
  std::mutex mutex;
  std::vector<RoomEntry> rooms;
  FetchEventWriter writer;
};

FetchLog& fetch_log() {
  static FetchLog log;
  return log;
}

}  // namespace

std::optional<std::string> canonical_source(std::string_view link) {
  auto u = url::Url::parse(text::trim(link));
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->has_credentials() ||
      u->port()) {
    return std::nullopt;
  }
  return platform::kuaishou_live_page_url(u->serialize());
}

// The base class consults no session: a default mode here, then generation 0, no lease, no page
// answer and never fresh. A subclass overrides what it can really answer.
Result<FetchMode> Services::fetch_mode(const platform::ResolveHost&, std::string_view) {
  return FetchMode{};
}

std::uint64_t Services::session_generation(std::string_view) {
  return 0;
}

std::optional<ProbeLease> Services::lease_session_probe(const platform::ResolveHost&,
                                                        std::string_view) {
  return std::nullopt;
}

std::optional<Result<model::ResolveResult>> Services::check_page(const platform::ResolveHost&,
                                                                 const ProbeLease&,
                                                                 const PageProbe&,
                                                                 std::stop_token) {
  return std::nullopt;
}

bool Services::session_is_fresh(const ProbeLease&) {
  return false;
}

// There is no session here to mark, so nothing happens.
void Services::session_unchanged(const ProbeLease&) {}

void Services::log_fetch_mode(const platform::ResolveHost&, const model::Room& room,
                              std::string_view mode, std::string_view status,
                              std::string_view message) {
  kuaishou_verify::log_fetch_mode(room, mode, status, message);
}

Services& services() {
  static Services s;
  return s;
}

// Every report overwrites the visible status, but events follow the settled outcome. For example,
// "error", "fetching", "error" with the same message gives one event: the first has nothing to
// compare with, "fetching" is passed over, and the last equals the settled pair. A new message
// under the same outcome gives another event.
void log_fetch_mode(const model::Room& room, std::string_view mode, std::string_view status,
                    std::string_view message) {
  FetchLog& log = fetch_log();
  std::optional<FetchEvent> event;
  FetchEventWriter writer;
  {
    std::lock_guard lock(log.mutex);
    auto it = std::find_if(log.rooms.begin(), log.rooms.end(),
                           [&](const RoomEntry& e) { return e.status.room_id == room.id; });
    if (it == log.rooms.end()) {
      // Updates leave an entry in its place, so the front is the room added earliest, even if it
      // was updated a moment ago. A 1025th room pushes it out, and its settled outcome goes with
      // it.
      if (log.rooms.size() >= kFetchStatusRooms) log.rooms.erase(log.rooms.begin());
      log.rooms.push_back(RoomEntry{model::FetchStatus{room.id, "", "", "", ""}, std::nullopt});
      // `push_back` may move the whole vector, so the iterator is taken afresh.
      it = std::prev(log.rooms.end());
    }
    it->status.method = std::string(mode);
    it->status.outcome = std::string(status);
    it->status.message = std::string(message);
    it->status.checked_at = timefmt::now_rfc3339();
    if (status != "fetching") {
      const bool changed =
          !it->settled || it->settled->first != status || it->settled->second != message;
      // Stored even when no writer is set, so a change seen before a writer arrives is not
      // reported later by a repeat of the same outcome.
      it->settled.emplace(std::string(status), std::string(message));
      if (changed && log.writer) {
        const bool warning = status == "verification" || status == "paused" || status == "error";
        event = FetchEvent{warning ? "warning" : "info", room.id, room.name, std::string(message)};
        // Copied so the call can happen outside the lock, where the writer may read the statuses
        // or replace itself without deadlock. A replaced writer can therefore still receive one
        // event already on its way.
        writer = log.writer;
      }
    }
  }
  // `event` is set only together with a non-empty writer, so no second check is needed.
  if (event) writer(*event);
}

void set_fetch_event_writer(FetchEventWriter writer) {
  // An empty function switches events off; statuses are still recorded.
  std::lock_guard lock(fetch_log().mutex);
  fetch_log().writer = std::move(writer);
}

std::vector<model::FetchStatus> fetch_statuses() {
  std::lock_guard lock(fetch_log().mutex);
  std::vector<model::FetchStatus> out;
  out.reserve(fetch_log().rooms.size());
  for (const auto& e : fetch_log().rooms) out.push_back(e.status);
  return out;
}

}  // namespace plumacast::kuaishou_verify
