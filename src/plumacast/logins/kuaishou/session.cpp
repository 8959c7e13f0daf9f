#include "plumacast/logins/kuaishou/session.hpp"

#include <atomic>
#include <chrono>

#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::kuaishou {

namespace {

std::atomic<os::Clock*>& clock_slot() {
  static std::atomic<os::Clock*> c{&os::real_clock()};
  return c;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch())
      .count();
}

// Window queries come before the state lock is taken.
bool window_exists() {
  return logins::find(kWindowLabel) != nullptr;
}

bool window_visible() {
  auto window = logins::find(kWindowLabel);
  if (!window) return false;
  auto shown = window->visible();
  return shown && *shown;
}

}  // namespace

Shared& shared() {
  static Shared s;
  return s;
}

os::Semaphore& probe_permit() {
  static os::Semaphore permit(1);
  return permit;
}

void use_clock(os::Clock& c) {
  clock_slot() = &c;
}

os::Clock& clock() {
  return *clock_slot().load();
}

base::Result<std::filesystem::path> profile_dir(const resolve::ResolveHost& app) {
  const auto dir = app.app_data_dir();
  if (dir.empty()) return base::fail("无法确定应用数据目录");
  return dir / kProfileFolder;
}

base::Status load_record(const resolve::ResolveHost& app) {
  std::lock_guard lock(shared().mutex);
  auto& s = shared().state;
  if (s.loaded) return {};
  auto path = logins::record_path(app, logins::kKuaishou);
  if (!path) return std::unexpected(path.error());
  auto read = logins::load_kuaishou(*path);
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

base::Result<FetchMode> fetch_mode(const resolve::ResolveHost& app, std::string_view proxy) {
  if (auto loaded = load_record(app); !loaded) return std::unexpected(loaded.error());
  const auto digest = logins::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  return fetch_mode_of(shared().state, digest, unix_now());
}

std::uint64_t session_generation(std::string_view proxy) {
  const auto digest = logins::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  return session_generation_of(shared().state, digest, unix_now());
}

std::optional<ProbeLease> lease_session_probe(const resolve::ResolveHost& app,
                                              std::string_view proxy) {
  if (!load_record(app)) return std::nullopt;
  auto permit = probe_permit().try_acquire();
  if (!permit) return std::nullopt;
  if (window_exists()) return std::nullopt;
  auto folder = profile_dir(app);
  const auto digest = logins::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  const auto& s = shared().state;
  if (!folder || !lease_allowed(s, digest, unix_now())) return std::nullopt;
  return ProbeLease{s.generation, *folder,
                    std::make_shared<os::Semaphore::Permit>(std::move(*permit))};
}

bool session_is_fresh(const ProbeLease& lease) {
  std::lock_guard lock(shared().mutex);
  return session_is_fresh_of(shared().state, lease.generation, unix_now());
}

void mark_needs_verification(const ProbeLease& lease) {
  std::lock_guard lock(shared().mutex);
  logins::kuaishou::mark_needs_verification(shared().state, lease.generation);
}

base::Result<model::SessionStatus> status(const resolve::ResolveHost& app, std::string_view proxy) {
  if (auto loaded = load_record(app); !loaded) return std::unexpected(loaded.error());
  const bool open = window_visible();
  const auto digest = logins::proxy_digest(proxy);
  std::lock_guard lock(shared().mutex);
  return status_of(shared().state, open, digest, unix_now());
}

}  // namespace plumacast::logins::kuaishou
