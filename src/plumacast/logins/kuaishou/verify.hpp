#pragma once
// What the Kuaishou checks ask of the Kuaishou verification session: the
// fetch mode, the session generation, the probe lease and the page check in
// the session's profile, and the per-room fetch-status list.
//
// The services answer from the verification session (kuaishou_session).
// The page check on the verified profile needs the page readers above this
// module: here `check_page` answers that the session changed, and the
// program's checks use `verified_services()` (sites) instead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/fetch_status_log.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::logins::kuaishou {

// The canonical live-page address of an http(s) Kuaishou link without
// user name, password or port; none for anything else.
std::optional<std::string> canonical_source(std::string_view link);

struct FetchMode {
  enum class Kind : std::uint8_t { anonymous, session, paused };
  Kind kind = Kind::anonymous;
  std::string paused_text;  // only for paused
};

// Holds the Kuaishou probe permit while a session probe runs; dropping it
// frees the permit.
struct ProbeLease {
  std::uint64_t generation = 0;
  std::filesystem::path profile;
  std::shared_ptr<void> permit;
};

struct PageProbe {
  std::string page;
  std::string quality;
  std::string room_name;
  std::string proxy;
};

class Services {
 public:
  virtual ~Services() = default;
  virtual base::Result<FetchMode> fetch_mode(const resolve::ResolveHost& app,
                                             std::string_view proxy);
  // 0 unless a session is usable for that proxy now.
  virtual std::uint64_t session_generation(std::string_view proxy);
  virtual std::optional<ProbeLease> lease_session_probe(const resolve::ResolveHost& app,
                                                        std::string_view proxy);
  // The page probe in the lease's profile; none when the session stopped
  // being fresh before it answered.
  virtual std::optional<base::Result<model::ResolveResult>> check_page(
      const resolve::ResolveHost& app, const ProbeLease& lease, const PageProbe& probe,
      std::stop_token stop);
  virtual bool session_is_fresh(const ProbeLease& lease);
  // Marks the session as needing verification when it is still the
  // lease's.
  virtual void session_unchanged(const ProbeLease& lease);
  virtual void log_fetch_mode(const resolve::ResolveHost& app, const model::Room& room,
                              std::string_view mode, std::string_view status,
                              std::string_view message);
};

// The services the program runs with.
Services& services();

// Records the room's current fetch status in the process-wide list; a row
// the list finds due (see FetchStatusLog) goes to the event writer, when
// one is set.
void log_fetch_mode(const model::Room& room, std::string_view mode, std::string_view status,
                    std::string_view message);

// One changed status: the event-log row "kuaishou_fetch".
using FetchEvent = logins::FetchEvent;
using FetchEventWriter = std::function<void(const FetchEvent&)>;
void set_fetch_event_writer(FetchEventWriter writer);

// Every room's last status, in the order the rooms were first seen.
std::vector<model::FetchStatus> fetch_statuses();
// Removes every room whose last outcome was "verification" or "paused".
void clear_paused_statuses();

}  // namespace plumacast::logins::kuaishou
