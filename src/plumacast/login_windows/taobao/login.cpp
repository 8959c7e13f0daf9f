/*
 * Gives the program locked access to the single Taobao login state of the process. The readers
 * that need the consent record first call ensure_loaded, then lock the mutex and hand the state to
 * the plain rules whose names end in _of. The attempt and generation counters tell callers whether
 * what they read earlier still holds. commit_confirmed_login is the step that turns a page's
 * confirmation into a stored approval. The mutex is not recursive, so these functions must be
 * called without holding it.
 */
#include "plumacast/login_windows/taobao/login.hpp"

#include <atomic>
#include <chrono>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/taobao/taobao.hpp"

namespace plumacast::login_windows::taobao {

namespace {

// The pointer is atomic so that it can be swapped while other threads read it. It does not own the
// clock, which must outlive its use here.
std::atomic<os::Clock*>& clock_slot() {
  static std::atomic<os::Clock*> c{&os::real_clock()};
  return c;
}

}  // namespace

Shared& shared() {
  static Shared s;
  return s;
}

// Waits on this gate are made with the state mutex free, because the holder needs that mutex while
// it works.
os::Semaphore& request_gate() {
  static os::Semaphore gate(1);
  return gate;
}

void use_clock(os::Clock& c) {
  clock_slot() = &c;
}

os::Clock& clock() {
  return *clock_slot().load();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch())
      .count();
}

base::Result<std::filesystem::path> record_path(const resolve::ResolveHost& app) {
  return logins::record_path(app, logins::kTaobao);
}

// An empty base directory fails here; joined anyway, it would give a relative folder under the
// working directory.
base::Result<std::filesystem::path> profile_dir(const resolve::ResolveHost& app) {
  const auto dir = app.app_data_dir();
  if (dir.empty()) return base::fail("无法确定应用数据目录");
  return dir / kProfileFolder;
}

// The lock is held across the file read, so callers racing on first use wait and share one load.
// If the path fails, `loaded` stays false and the next call tries again.
base::Status ensure_loaded(const resolve::ResolveHost& app) {
  std::lock_guard lock(shared().mutex);
  auto& s = shared().state;
  if (s.loaded) return {};
  auto path = record_path(app);
  if (!path) return std::unexpected(path.error());
  // The loader refuses links, directories and sizes outside the bounds
  // before it reads anything.
  auto read = logins::load_taobao(*path);
  // The outer layer of `read` is the load error and the inner one an absent record. An absent
  // record, or one without an approval, is not bad.
  const bool bad =
      !read || (*read && ((*read)->version != 1 ||
                          ((*read)->approval && !approval_is_acceptable(*(*read)->approval))));
  if (bad) {
    s.last_error = std::string(kUnreadableText);
    // With no approval set, this flag is what keeps fetch_mode_of from treating the state as a
    // plain "no login".
    s.record_unreadable = true;
  } else {
    s.approval = *read ? (*read)->approval : std::nullopt;
    s.generation = 1;
    if (s.approval) s.source_address = s.approval->source;
  }
  // Set for a bad record too, so its error stays in memory and the file is not read again.
  s.loaded = true;
  return {};
}

base::Status save_record(const std::filesystem::path& file,
                         const std::optional<model::Approval>& approval) {
  return logins::save_taobao(file, approval);
}

base::Result<TaobaoFetchMode> fetch_mode(const resolve::ResolveHost& app, std::string_view proxy) {
  // ensure_loaded takes the same mutex, so it has to return before the lock below.
  if (auto loaded = ensure_loaded(app); !loaded) return std::unexpected(loaded.error());
  std::lock_guard lock(shared().mutex);
  return fetch_mode_of(shared().state, proxy, unix_now());
}

base::Result<bool> fetch_mode_unchanged(const resolve::ResolveHost& app, std::string_view proxy,
                                        const TaobaoFetchMode& started,
                                        bool accept_verification_pause) {
  if (auto loaded = ensure_loaded(app); !loaded) return std::unexpected(loaded.error());
  std::lock_guard lock(shared().mutex);
  const auto& s = shared().state;
  // The current mode is computed under the same lock as the comparison, so both see one state.
  return mode_unchanged_of(s, fetch_mode_of(s, proxy, unix_now()), started,
                           accept_verification_pause);
}

bool attempt_is_current(std::uint64_t attempt) {
  std::lock_guard lock(shared().mutex);
  return attempt_is_current_of(shared().state, attempt);
}

std::uint64_t current_attempt() {
  std::lock_guard lock(shared().mutex);
  return shared().state.attempt;
}

void invalidate_session(std::uint64_t attempt) {
  std::lock_guard lock(shared().mutex);
  invalidate_of(shared().state, attempt);
}

// A hidden window and a failed visibility query both count as not open.
bool window_open() {
  auto window = logins::find(kWindowLabel);
  if (!window) return false;
  auto shown = window->visible();
  return shown && *shown;
}

base::Result<model::SessionStatus> status(const resolve::ResolveHost& app, std::string_view proxy) {
  if (auto loaded = ensure_loaded(app); !loaded) return std::unexpected(loaded.error());
  // Window queries come before the state lock is taken.
  const bool open = window_open();
  std::lock_guard lock(shared().mutex);
  return status_of(shared().state, open, proxy, unix_now());
}

// The first group of tests runs without the lock and leaves the state untouched on failure, so the
// confirmation task can try again in a later round.
base::Result<model::SessionStatus> commit_confirmed_login(
    core::CoreState& core, resolve::LoginWindow& window, const sites::taobao::ObserverRef& observer,
    const Observation& observation, std::uint64_t attempt, std::string_view proxy,
    std::string_view source) {
  const std::string changed(kPageChangedText);
  auto setting = logins::setting(core);
  if (!setting) return std::unexpected(setting.error());
  if (base::text::trim(*setting) != base::text::trim(proxy)) return base::fail(changed);

  auto uri = window.current_uri();
  if (!uri) return std::unexpected(uri.error());
  const auto address = resolve::url::Url::parse(*uri);
  if (!address || !sites::taobao::is_same_page(observation.origin, *address))
    return base::fail(changed);

  // The address alone would not show that the same page was loaded again, so the operation number
  // from the look must match too.
  if (!observer || sites::taobao::current_operation(*observer) != observation.operation)
    return base::fail(changed);
  if (core.clock->now() - observation.at >= sites::taobao::kResultFreshness)
    return base::fail(changed);

  const std::string digest = logins::proxy_digest(proxy);
  {
    // Held from the attempt test through the save, so no clearing or new login can slip in
    // between.
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    if (s.attempt != attempt || s.clearing || s.source_address != source ||
        s.window_proxy_digest != digest) {
      return base::fail(std::string(kStaleAttemptText));
    }
    model::Approval approval{1, true, unix_now(), digest, std::string(source)};
    auto path = record_path(*core.app);
    if (!path) return std::unexpected(path.error());
    // The file is written before memory changes. On failure the old approval and the attempt stay
    // as they were, so a later round may still commit.
    if (auto saved = save_record(*path, approval); !saved) {
      s.last_error = std::string(kCommitSaveFailedText);
      return std::unexpected(saved.error());
    }
    s.approval = std::move(approval);
    s.logging_in = false;
    s.needs_verification = false;
    s.phase.clear();
    s.last_error.clear();
    s.record_unreadable = false;
    // Raising attempt from, say, 5 to 6 ends the confirmation task that holds 5. Raising
    // generation makes results fetched under the former approval stale.
    s.attempt += 1;
    s.generation += 1;
    s.page_observer.reset();
  }
  // Every room logs its new mode again.
  sites::taobao::clear_fetch_statuses();
  (void)window.close();
  // status locks the mutex again, so the block above must have ended.
  return status(*core.app, base::text::trim(proxy));
}

}  // namespace plumacast::login_windows::taobao
