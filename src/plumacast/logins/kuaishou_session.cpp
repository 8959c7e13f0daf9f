/*
 * Holds the process-wide verification session and answers questions about it. State sits behind
 * one mutex, while a separate single permit decides who may work on the profile folder. The usual
 * path is to load the saved record once, gather window facts and the proxy digest without the
 * mutex, then lock and hand the state with the current time to a rule function. `load_record`
 * takes that same mutex, so it has to run before a caller locks.
 */
#include "plumacast/logins/kuaishou_session.hpp"

#include <atomic>
#include <chrono>

#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::kuaishou_verify {

namespace {

// Atomic, so swapping the clock does not race with threads reading it.
std::atomic<runtime::Clock*>& clock_slot() {
  static std::atomic<runtime::Clock*> c{&runtime::real_clock()};
  return c;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch())
      .count();
}

// Window queries come before the state lock is taken.
bool window_exists() {
  // A hidden window counts here too, unlike in `window_visible`.
  return login_windows::find(kWindowLabel) != nullptr;
}

bool window_visible() {
  auto window = login_windows::find(kWindowLabel);
  if (!window) return false;
  auto shown = window->visible();
  // A failed visibility query counts as not visible.
  return shown && *shown;
}

}  // namespace

Shared& shared() {
  static Shared s;
  return s;
}

// With a count of one, a probe lease and a clearing of the profile cannot hold it together;
// whoever comes second waits or gives up.
runtime::Semaphore& probe_permit() {
  static runtime::Semaphore permit(1);
  return permit;
}

// Stores just the address, so the clock must outlive every later use of `clock()`.
void use_clock(runtime::Clock& c) {
  clock_slot() = &c;
}

runtime::Clock& clock() {
  return *clock_slot().load();
}

Result<std::filesystem::path> profile_dir(const platform::ResolveHost& app) {
  const auto dir = app.app_data_dir();
  // Without this check an empty base would yield a relative path, and the profile would land under
  // the working directory.
  if (dir.empty()) return fail("无法确定应用数据目录");
  return dir / kProfileFolder;
}

// A missing record path returns an error and leaves `loaded` false, so the next call tries again.
// An unreadable or unacceptable record is different: it sets `last_error`, counts as loaded and
// returns success, so callers go on without a session. No saved record at all leaves the state as
// it was.
Status load_record(const platform::ResolveHost& app) {
  std::lock_guard lock(shared().mutex);
  auto& s = shared().state;
  if (s.loaded) return {};
  auto path = sealed_records::record_path(app, sealed_records::kKuaishou);
  if (!path) return std::unexpected(path.error());
  auto read = sealed_records::load_kuaishou(*path);
  if (!read || (*read && !record_is_acceptable(**read))) {
    s.last_error = std::string(kLoadFailedText);
  } else if (*read) {
    s.record = std::move(**read);
    s.source_address = s.record->source;
    s.session_generation = 1;
  }
  s.loaded = true;
  return {};
}

Result<FetchMode> fetch_mode(const platform::ResolveHost& app, std::string_view proxy) {
  if (auto loaded = load_record(app); !loaded) return std::unexpected(loaded.error());
  const auto digest = sealed_records::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  return fetch_mode_of(shared().state, digest, unix_now());
}

// Takes no app and so cannot load the record; it answers from the state as it stands.
std::uint64_t session_generation(std::string_view proxy) {
  const auto digest = sealed_records::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  return session_generation_of(shared().state, digest, unix_now());
}

std::optional<ProbeLease> lease_session_probe(const platform::ResolveHost& app,
                                              std::string_view proxy) {
  if (!load_record(app)) return std::nullopt;
  // Does not wait: a busy permit means no lease. Each later `nullopt` return destroys the local
  // permit and so frees it again.
  auto permit = probe_permit().try_acquire();
  if (!permit) return std::nullopt;
  if (window_exists()) return std::nullopt;
  auto folder = profile_dir(app);
  const auto digest = sealed_records::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  const auto& s = shared().state;
  if (!folder || !lease_allowed(s, digest, unix_now())) return std::nullopt;
  // The permit moves into a shared pointer, so copies of the lease share it and it is freed when
  // the last copy goes. `shared_ptr<void>` still runs the right destructor, because it remembers
  // the type it was made with.
  return ProbeLease{s.generation, *folder,
                    std::make_shared<runtime::Semaphore::Permit>(std::move(*permit))};
}

bool session_is_fresh(const ProbeLease& lease) {
  std::lock_guard lock(shared().mutex);
  return session_is_fresh_of(shared().state, lease.generation, unix_now());
}

void mark_needs_verification(const ProbeLease& lease) {
  std::lock_guard lock(shared().mutex);
  kuaishou_verify::mark_needs_verification(shared().state, lease.generation);
}

Result<model::SessionStatus> status(const platform::ResolveHost& app, std::string_view proxy) {
  if (auto loaded = load_record(app); !loaded) return std::unexpected(loaded.error());
  const bool open = window_visible();
  const auto digest = sealed_records::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  return status_of(shared().state, open, digest, unix_now());
}

}  // namespace plumacast::kuaishou_verify
