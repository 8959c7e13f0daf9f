/*
 * Checks whether one Taobao room is live: the services object picks an anonymous, session or
 * paused mode, the gate decides whether a fetch may run, and the outcome is recorded as a status
 * and returned. An anonymous fetch runs a helper program, and map_fetch_result turns its output
 * into a result or a failure category. The mode is read before the fetch and compared again after
 * it, so an answer from a replaced login is dropped. The installed services, the event writer and
 * the status log are process-wide. The slot wait runs no check; it reads the gate to choose how
 * long to wait.
 */
#include "plumacast/sites/taobao/taobao.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "plumacast/base/text.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::sites::taobao {

namespace {

using namespace std::chrono_literals;
using resolve::classify_failure_text;

std::mutex g_writer_mutex;
FetchEventWriter g_writer;
// Borrowed, not owned; atomic so that default_services can read it without a lock.
std::atomic<CheckServices*> g_installed{nullptr};

logins::FetchStatusLog& status_log() {
  static logins::FetchStatusLog log{{"淘宝匿名获取", "淘宝网页会话获取", "淘宝取源已暂停"}};
  return log;
}

// Carries the category both as text for the caller and as a value, so the kind of failure stays
// readable without parsing the text.
CheckOutcome failed(FailureCategory category) {
  return CheckOutcome{base::fail(std::string(lead_text(category))), category};
}

std::string lower(std::string_view s) {
  return resolve::text::ascii_lower(s);
}

// The texts a helper document gives about a failure: its message, error
// and ret as compact JSON, and its HTTP status.
std::string collected_text(const resolve::HelperJson& document) {
  std::string joined;
  for (const char* key : {"message", "error", "ret"}) {
    const auto it = document.find(key);
    if (it == document.end()) continue;
    if (!joined.empty()) joined += ' ';
    // Dumping works for any JSON type, so an array in ret is kept too; the replace handler
    // substitutes invalid UTF-8, where the default one would throw.
    joined += it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (const auto it = document.find("status_code"); it != document.end()) {
    // A status of 403 adds " http 403" to the text that is classified later; a negative or
    // non-integer value adds nothing.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      joined += " http " + std::to_string(it->get<std::int64_t>());
    }
  }
  return joined;
}

// A missing key, null, or a value such as 1 or "true" reads as false; the type is tested before
// get, which would otherwise throw.
bool flag(const resolve::HelperJson& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

base::Result<FetchMode> CheckServices::fetch_mode(const model::Settings&) {
  return FetchMode{};
}

base::Result<bool> CheckServices::mode_unchanged(const FetchMode&, const model::Settings&) {
  return true;
}

void CheckServices::record_fetch_status(const model::Room& room, std::string_view method,
                                        std::string_view status, std::string_view message) {
  log_fetch_mode(room, method, status, message);
}

// The plain fetch_mode never reports a session, so this answers for a derived class that reports
// one without overriding the fetch.
CheckOutcome CheckServices::session_fetch(const resolve::ResolveHost&, const model::Room&,
                                          const model::Settings&, const FetchMode&,
                                          std::stop_token) {
  return failed(FailureCategory::component_missing);
}

// CheckContext stores the pointer it gets here, so a running check keeps its services even when
// others are installed meanwhile; an object that is replaced must live until such checks end.
CheckServices& default_services() {
  static CheckServices services;
  CheckServices* installed = g_installed.load();
  return installed ? *installed : services;
}

void install_services(CheckServices* services) {
  g_installed = services;
}

void log_fetch_mode(const model::Room& room, std::string_view method, std::string_view outcome,
                    std::string_view message) {
  auto event = status_log().record(room, method, outcome, message);
  if (!event) return;
  FetchEventWriter writer;
  {
    // The writer is copied out and called after the unlock: it may be slow, or may itself call
    // set_fetch_event_writer, which takes this same non-recursive mutex and would deadlock.
    std::lock_guard lock(g_writer_mutex);
    writer = g_writer;
  }
  if (writer) writer(*event);
}

std::vector<model::FetchStatus> fetch_statuses() {
  return status_log().all();
}

void clear_fetch_statuses() {
  status_log().erase_if([](const model::FetchStatus&) { return true; });
}

// A log_fetch_mode call that has already made its copy can still call the previous writer after
// this returns, so whatever that writer captured has to stay alive.
void set_fetch_event_writer(FetchEventWriter writer) {
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(writer);
}

resolve::taobao_web::Decided<model::ResolveResult> map_fetch_result(
    bool exited_ok, std::string_view standard_output, std::string_view standard_error,
    std::string_view room_name) {
  // Standard output has precedence; standard error is parsed only when the first holds no
  // document. With neither, the raw text of both is classified.
  auto document = resolve::parse_helper_output(standard_output);
  if (!document) document = resolve::parse_helper_output(standard_error);
  if (!document) {
    const std::string joined = std::string(standard_output) + "\n" + std::string(standard_error);
    FailureCategory category = resolve::classify_failure_text(joined);
    const std::string out = lower(standard_output);
    const std::string err = lower(standard_error);
    // A web page instead of a document: the site answered with something
    // that is no stream data, whatever words the page happens to hold.
    const bool html =
        out.find("<html") != std::string::npos || err.find("<html") != std::string::npos;
    const bool token_or_unknown =
        category == FailureCategory::session_token || category == FailureCategory::unknown;
    // With "<html" in either stream, session_token and unknown both become parse. Without it,
    // unknown becomes parse, but session_token only if standard output holds "<!doctype". Any
    // other category found in the text stands.
    if (html ? token_or_unknown
             : (category == FailureCategory::unknown ||
                (category == FailureCategory::session_token &&
                 out.find("<!doctype") != std::string::npos))) {
      category = FailureCategory::parse;
    }
    return std::unexpected(category);
  }
  const std::string collected = collected_text(*document);
  const bool needs_verification = flag(*document, "needs_verification");
  auto mapped = resolve::resolve_result_from_helper_json(*document, exited_ok, "taobao", room_name);
  if (!mapped) {
    // The document's own texts decide first, then the verification flag, and last the mapping
    // error's message. The flag therefore never overrides a category that the texts already gave.
    FailureCategory category = resolve::classify_failure_text(collected);
    if (category == FailureCategory::unknown) {
      category = needs_verification ? FailureCategory::verification
                                    : classify_failure_text(mapped.error().message);
    }
    return std::unexpected(category);
  }
  // The refusal of local stream hosts keeps its own words: "not live" would
  // hide why a room that says it is live is not recorded.
  if (mapped->message != resolve::net::kLocalStreamRefused) {
    mapped->message = std::string(mapped->live ? kAnonymousLiveText : kAnonymousOfflineText);
  }
  return std::move(*mapped);
}

CheckOutcome fetch_anonymous(const model::Room& room, const model::Settings& settings,
                             std::chrono::milliseconds helper_timeout, std::stop_token stop) {
  auto program = os::sidecar_path(resolve::kHelperProgram);
  if (!program) return failed(FailureCategory::component_missing);
  auto ran = os::run_sidecar(*program, {"taobao", room.source, settings.quality, "1"},
                             helper_timeout, settings.proxy, std::move(stop));
  // No run means no output, so the error message is classified instead. A non-zero exit still
  // counts as a run, and its output is mapped with exited_ok false.
  if (!ran) return failed(classify_failure_text(ran.error().message));
  auto mapped = map_fetch_result(ran->exit_code == 0, resolve::text::valid_utf8(ran->stdout_bytes),
                                 resolve::text::valid_utf8(ran->stderr_bytes), room.name);
  if (!mapped) return failed(mapped.error());
  return CheckOutcome{std::move(*mapped), std::nullopt};
}

base::Result<model::ResolveResult> check_room(const resolve::ResolveHost& app,
                                              const model::Room& room,
                                              const model::Settings& settings, std::stop_token stop,
                                              const CheckContext& context) {
  CheckServices& services = *context.services;
  auto mode = services.fetch_mode(settings);
  if (!mode) return base::fail(mode.error());
  // A paused mode returns before the gate is touched, and its status carries an empty method.
  if (mode->kind == FetchMode::Kind::paused) {
    services.record_fetch_status(room, "", "paused", mode->paused_text);
    return base::fail(mode->paused_text);
  }
  const bool session = mode->kind == FetchMode::Kind::session;
  const std::string_view method = session ? "session" : "anonymous";
  services.record_fetch_status(room, method, "fetching", kFetchingText);

  // Whether the gate let the check run: its refusals (busy, still backing
  // off) are answers of the gate, not of Taobao, and leave no status.
  bool ran = false;
  const TaobaoCheck fetch = [&](std::stop_token inner) {
    // Set before the fetch starts, so a fetch that fails still counts as having run.
    ran = true;
    if (session) return services.session_fetch(app, room, settings, *mode, std::move(inner));
    return fetch_anonymous(room, settings, context.helper_timeout, std::move(inner));
  };
  auto outcome =
      run_gated_check(settings, session ? mode->generation : 0, stop, fetch, *context.gate);
  // A stopped check hands back its outcome as it is, with no comparison of the mode and no further
  // status.
  if (!ran || stop.stop_requested()) return outcome;

  // The comparison comes before the status is recorded, so a discarded answer leaves no live,
  // offline or error entry.
  auto unchanged = services.mode_unchanged(*mode, settings);
  if (!unchanged) return base::fail(unchanged.error());
  if (!*unchanged) return base::fail(std::string(kModeChangedText));
  if (outcome) {
    services.record_fetch_status(room, method, outcome->live ? "live" : "offline",
                                 outcome->message);
  } else {
    // Only the recorded status gets the redacted text; the caller still receives the outcome's own
    // message.
    services.record_fetch_status(room, method, "error", os::redact_text(outcome.error().message));
  }
  return outcome;
}

SlotAnswer wait_request_slot(core::CoreState& core, const std::string& room_id,
                             std::stop_token session_stop, BackoffGate& gate) {
  os::Duration wait = 5s;
  {
    // A blocking lock would wait for as long as another check holds the gate. When the lock is not
    // free, or no record exists yet, the 5 s default stays.
    std::unique_lock lock(gate.mutex, std::try_to_lock);
    if (lock.owns_lock() && gate.record) {
      wait = backoff_remaining(*gate.record, gate.clock.now());
    }
  }
  // No remaining pause still waits 1 s, 12 s stays 12 s, and 40 s is cut to 30 s.
  wait = std::clamp<os::Duration>(wait, 1s, 30s);

  os::Clock& clock = *core.clock;
  // The exit flag is read without a lock, and the holds' mutex is kept only for the lookup, never
  // across a sleep.
  const auto stop_now = [&core, &room_id] {
    if (core.exiting.load()) return true;
    std::lock_guard lock(core.stop_holds.mutex);
    return core::has_stop_request(core.stop_holds.value, room_id);
  };
  // The pause was measured on the gate's clock but is only a duration by now, so the deadline can
  // be set on the core's clock.
  const os::SteadyTime deadline = os::deadline_after(clock.now(), wait);
  while (clock.now() < deadline) {
    if (session_stop.stop_requested()) return SlotAnswer::stopped_by_session;
    if (stop_now()) return SlotAnswer::stop;
    // The sleep knows only the session's stop token; a stop hold or an exit is noticed between
    // slices, so the slice length bounds that delay.
    const os::SteadyTime slice =
        std::min(deadline, os::deadline_after(clock.now(), os::kShortSlice));
    if (!clock.sleep_until(session_stop, slice)) {
      if (session_stop.stop_requested()) return SlotAnswer::stopped_by_session;
    }
  }
  // Asked once more, so that a hold set during the last slice still wins over proceeding.
  return stop_now() ? SlotAnswer::stop : SlotAnswer::proceed;
}

}  // namespace plumacast::sites::taobao
