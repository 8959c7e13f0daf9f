#pragma once
// The Taobao Live check of one room, always inside the one Taobao gate:
// anonymously through linkscout, or through a session fetch that the Taobao
// login brings. Also the short wait with which a recording session lets the
// gate's pause pass before it resolves a Taobao room again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/fetch_status_log.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/resolve/taobao_web.hpp"
#include "plumacast/sites/taobao/gate.hpp"

namespace plumacast::sites::taobao {

inline constexpr std::string_view kFetchingText = "正在获取淘宝直播状态";
inline constexpr std::string_view kModeChangedText =
    "淘宝会话已更新，本次旧检测结果已丢弃，请重新检测（TB_CHANGED）";
inline constexpr std::string_view kAnonymousLiveText = "淘宝直播源已获取";
inline constexpr std::string_view kAnonymousOfflineText = "淘宝主播当前未开播";

struct FetchMode {
  enum class Kind : std::uint8_t { anonymous, session, paused };
  Kind kind = Kind::anonymous;
  std::uint64_t generation = 0;  // the login generation of a session
  std::string paused_text;
};

// What the check needs of the Taobao login. Without a login the program
// fetches anonymously and hands fetch statuses to the event writer.
class CheckServices {
 public:
  virtual ~CheckServices() = default;
  virtual base::Result<FetchMode> fetch_mode(const model::Settings& settings);
  // Whether `mode` is still the one in force after the check (a session the
  // check gave up on itself counts as unchanged).
  virtual base::Result<bool> mode_unchanged(const FetchMode& mode, const model::Settings& settings);
  // method: "anonymous", "session", or empty for a paused mode. Kept in the
  // per-room list; a row only when the room's status changed.
  virtual void record_fetch_status(const model::Room& room, std::string_view method,
                                   std::string_view status, std::string_view message);
  // The fetch of a session mode. Without a login there is none.
  virtual CheckOutcome session_fetch(const resolve::ResolveHost& app, const model::Room& room,
                                     const model::Settings& settings, const FetchMode& mode,
                                     std::stop_token stop);
};

// The services installed by the Taobao login, else the plain ones.
CheckServices& default_services();
// Null: the plain ones again. The installed object must outlive its use.
void install_services(CheckServices* services);

// One changed fetch status: the event-log row "taobao_fetch".
using FetchEvent = logins::FetchEvent;
using FetchEventWriter = std::function<void(const FetchEvent&)>;
void set_fetch_event_writer(FetchEventWriter writer);

// Records the room's fetch status in the process-wide list (at most 1024
// rooms); a changed one that is not "fetching" goes to the event writer.
void log_fetch_mode(const model::Room& room, std::string_view method, std::string_view outcome,
                    std::string_view message);
// Every room's last status.
std::vector<model::FetchStatus> fetch_statuses();
// Forgets every room's status, so each logs its next mode again.
void clear_fetch_statuses();

struct CheckContext {
  CheckServices* services = &default_services();
  BackoffGate* gate = &process_gate();
  std::chrono::milliseconds helper_timeout{45000};
};

// The check of one room (its source, name and quality as the dispatcher
// hands them). Failures are the category's text, or the gate's own texts.
// A stop ends a running helper at once and keeps the next check 3 s away.
base::Result<model::ResolveResult> check_room(const resolve::ResolveHost& app,
                                              const model::Room& room,
                                              const model::Settings& settings, std::stop_token stop,
                                              const CheckContext& context = {});

// The answer of the anonymous fetch: linkscout's run for the room.
CheckOutcome fetch_anonymous(const model::Room& room, const model::Settings& settings,
                             std::chrono::milliseconds helper_timeout, std::stop_token stop);

// linkscout's output read as a Taobao answer, or the category of what it
// reported.
resolve::taobao_web::Decided<model::ResolveResult> map_fetch_result(
    bool exited_ok, std::string_view standard_output, std::string_view standard_error,
    std::string_view room_name);

enum class SlotAnswer : std::uint8_t { proceed, stop, stopped_by_session };

// Before a recording session resolves a Taobao room again: waits out the
// gate's pause (1 to 30 s; 5 s while another check holds the gate or before
// any check) unless the room gets a stop hold or the program exits (stop),
// or the session itself is stopped (stopped by the session).
SlotAnswer wait_request_slot(core::CoreState& core, const std::string& room_id,
                             std::stop_token session_stop, BackoffGate& gate = process_gate());

}  // namespace plumacast::sites::taobao
