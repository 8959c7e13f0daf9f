/*
 * Answers what the Kuaishou checks ask about the verification session and keeps the last fetch
 * status of each room. The virtual `Services` methods mostly forward to free functions, so a
 * subclass can replace single answers while the rest keep working on the shared session state.
 * Fetch statuses take another path: they go into one process-wide log, which decides whether a
 * report yields an event, and the event then goes to the installed writer.
 */
#include "plumacast/logins/kuaishou/verify.hpp"

#include "plumacast/logins/kuaishou/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::logins::kuaishou {

namespace {

// `mutex` guards `writer`; `statuses` is called without it.
struct FetchLog {
  logins::FetchStatusLog statuses{{"匿名获取", "登录会话获取", "快手获取已暂停"}};
  std::mutex mutex;
  FetchEventWriter writer;
};

FetchLog& fetch_log() {
  static FetchLog log;
  return log;
}

}  // namespace

std::optional<std::string> canonical_source(std::string_view link) {
  auto u = resolve::url::Url::parse(base::text::trim(link));
  // `!u` is tested first because the later terms dereference it. For example, an ftp link parses
  // but ends here on its scheme.
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->has_credentials() ||
      u->port()) {
    return std::nullopt;
  }
  return resolve::kuaishou_live_page_url(u->serialize());
}

base::Result<FetchMode> Services::fetch_mode(const resolve::ResolveHost& app,
                                             std::string_view proxy) {
  // The qualified name reaches the free function; unqualified, it would find this member and
  // recurse without end.
  return logins::kuaishou::fetch_mode(app, proxy);
}

std::uint64_t Services::session_generation(std::string_view proxy) {
  return logins::kuaishou::session_generation(proxy);
}

std::optional<ProbeLease> Services::lease_session_probe(const resolve::ResolveHost& app,
                                                        std::string_view proxy) {
  return logins::kuaishou::lease_session_probe(app, proxy);
}

std::optional<base::Result<model::ResolveResult>> Services::check_page(const resolve::ResolveHost&,
                                                                       const ProbeLease&,
                                                                       const PageProbe&,
                                                                       std::stop_token) {
  // An empty optional differs from a failed `Result` inside it: the first carries no probe answer
  // at all, the second is a probe that answered with an error.
  return std::nullopt;
}

bool Services::session_is_fresh(const ProbeLease& lease) {
  return logins::kuaishou::session_is_fresh(lease);
}

void Services::session_unchanged(const ProbeLease& lease) {
  logins::kuaishou::mark_needs_verification(lease);
}

void Services::log_fetch_mode(const resolve::ResolveHost&, const model::Room& room,
                              std::string_view mode, std::string_view status,
                              std::string_view message) {
  logins::kuaishou::log_fetch_mode(room, mode, status, message);
}

Services& services() {
  static Services s;
  return s;
}

void log_fetch_mode(const model::Room& room, std::string_view mode, std::string_view status,
                    std::string_view message) {
  FetchLog& log = fetch_log();
  auto event = log.statuses.record(room, mode, status, message);
  if (!event) return;
  // The writer is copied under the lock and called after its release, so it may itself call
  // `set_fetch_event_writer` without deadlock, and a slow writer holds up nobody waiting for the
  // mutex.
  FetchEventWriter writer;
  {
    std::lock_guard lock(log.mutex);
    writer = log.writer;
  }
  if (writer) writer(*event);
}

void set_fetch_event_writer(FetchEventWriter writer) {
  std::lock_guard lock(fetch_log().mutex);
  fetch_log().writer = std::move(writer);
}

void clear_paused_statuses() {
  fetch_log().statuses.erase_if([](const model::FetchStatus& s) {
    // These are outcome texts, passed to `log_fetch_mode` as `status`; the mode of the row is not
    // looked at.
    return s.outcome == "verification" || s.outcome == "paused";
  });
}

std::vector<model::FetchStatus> fetch_statuses() {
  return fetch_log().statuses.all();
}

}  // namespace plumacast::logins::kuaishou
