#include "plumacast/logins/fetch_status_log.hpp"

#include <algorithm>

#include "plumacast/base/time.hpp"

namespace plumacast::logins {

std::optional<FetchEvent> FetchStatusLog::record(const model::Room& room, std::string_view method,
                                                 std::string_view outcome,
                                                 std::string_view message) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(rooms_.begin(), rooms_.end(),
                         [&](const Entry& e) { return e.status.room_id == room.id; });
  if (it == rooms_.end()) {
    if (rooms_.size() >= kRooms) {
      // The room checked longest ago goes (text order of the stamps).
      rooms_.erase(
          std::min_element(rooms_.begin(), rooms_.end(), [](const Entry& a, const Entry& b) {
            return a.status.checked_at < b.status.checked_at;
          }));
    }
    rooms_.push_back(Entry{model::FetchStatus{room.id, "", "", "", ""}, std::nullopt});
    it = std::prev(rooms_.end());
  }
  it->status.method = std::string(method);
  it->status.outcome = std::string(outcome);
  it->status.message = std::string(message);
  it->status.checked_at = base::timefmt::now_rfc3339();
  if (outcome == "fetching") return std::nullopt;
  Settled now{std::string(method), std::string(outcome), std::string(message)};
  const bool changed = !it->settled || *it->settled != now;
  it->settled = std::move(now);
  if (!changed) return std::nullopt;
  const std::string_view label = method == "anonymous" ? labels_.anonymous
                                 : method == "session" ? labels_.session
                                                       : labels_.paused;
  const bool calm = outcome == "live" || outcome == "offline";
  return FetchEvent{calm ? "info" : "warning", room.id, room.name,
                    std::string(label) + " · " + std::string(message)};
}

void FetchStatusLog::erase_if(const std::function<bool(const model::FetchStatus&)>& drop) {
  std::lock_guard lock(mutex_);
  std::erase_if(rooms_, [&](const Entry& e) { return drop(e.status); });
}

std::vector<model::FetchStatus> FetchStatusLog::all() const {
  std::lock_guard lock(mutex_);
  std::vector<model::FetchStatus> out;
  out.reserve(rooms_.size());
  for (const auto& e : rooms_) out.push_back(e.status);
  return out;
}

}  // namespace plumacast::logins
