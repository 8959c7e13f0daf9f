#pragma once
// The per-room fetch-status list of a web-session platform (Taobao,
// Kuaishou): each room's last fetch method, outcome and message for the
// login panels, at most 1024 rooms, and the event row a change deserves.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::logins {

// One changed status: the platform's event-log row (level "info" for "live"
// and "offline", else "warning"; message = label · message).
struct FetchEvent {
  std::string level;
  std::string room_id;
  std::string room_name;
  std::string message;
};

class FetchStatusLog {
 public:
  // The labels that lead a row's message, by method: "anonymous",
  // "session", anything else (a paused fetch).
  struct Labels {
    std::string_view anonymous;
    std::string_view session;
    std::string_view paused;
  };
  static constexpr std::size_t kRooms = 1024;

  explicit FetchStatusLog(Labels labels) : labels_(labels) {}

  // Stores the room's status (a new room past 1024 evicts the one checked
  // longest ago) and answers the row due: none for "fetching" and none when
  // method, outcome and message equal the room's last other record, so a
  // room that stays offline does not flood the log.
  std::optional<FetchEvent> record(const model::Room& room, std::string_view method,
                                   std::string_view outcome, std::string_view message);
  void erase_if(const std::function<bool(const model::FetchStatus&)>& drop);
  std::vector<model::FetchStatus> all() const;

 private:
  struct Settled {
    std::string method;
    std::string outcome;
    std::string message;
    friend bool operator==(const Settled&, const Settled&) = default;
  };
  struct Entry {
    model::FetchStatus status;
    std::optional<Settled> settled;
  };

  const Labels labels_;
  mutable std::mutex mutex_;
  std::vector<Entry> rooms_;  // in the order first seen
};

}  // namespace plumacast::logins
