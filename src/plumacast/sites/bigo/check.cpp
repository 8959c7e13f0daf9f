/*
 * Finds out whether a BIGO room is live by loading its page in a hidden window and polling both
 * the page's login state and the slot that the hook fills. check_room picks the login mode,
 * answers early from a stored hold, runs probe_room_page and turns its answer into a result, an
 * error text or a new hold. The login generation ties these steps together: an answer or hold from
 * another generation is not used. The login functions, the page lock and the holds are
 * process-wide, each behind its own mutex.
 */
#include "plumacast/sites/bigo/check.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "plumacast/core/core_state.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/page_cache.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/site_links.hpp"
#include "plumacast/sites/bigo/fetch.hpp"
#include "plumacast/sites/bigo/hook.hpp"

namespace plumacast::sites::bigo {

namespace {

using bigo::BigoProbeOutcome;
namespace fs = std::filesystem;

std::mutex g_seam_mutex;
LoginSeam g_seam;

// Returns a copy, so the functions are called after the mutex is released: one of them may take
// its time or come back to the seam without a deadlock. A call under way during an install
// finishes with the functions it copied.
LoginSeam seam() {
  std::lock_guard lock(g_seam_mutex);
  return g_seam;
}

base::Result<FetchMode> fetch_session(std::string_view proxy) {
  auto s = seam();
  if (s.fetch_session) return s.fetch_session(proxy);
  return FetchMode{};
}

bool session_is_current(const FetchMode& mode) {
  auto s = seam();
  if (s.session_is_current) return s.session_is_current(mode);
  // Without saved logins only the anonymous mode of generation 0 exists.
  return !mode.account_id && mode.generation == 0;
}

void mark_session_failed(const FetchMode& mode, std::string_view text) {
  auto s = seam();
  if (s.mark_session_failed) s.mark_session_failed(mode, text);
}

// These three outcomes make check_room hold the room. The others, such as connection_failed or
// unconfirmed, leave it free to be probed at the next check.
bool is_refusal(BigoProbeOutcome o) {
  return o == BigoProbeOutcome::login_required || o == BigoProbeOutcome::restricted ||
         o == BigoProbeOutcome::verification_required;
}

// An anonymous mode has no account_id and so never matches, even on a page that is logged in.
bool account_matches(const PageState& page, const FetchMode& mode) {
  return page.logged_in && mode.account_id && page.account_id == *mode.account_id;
}

}  // namespace

void install_login_seam(LoginSeam s) {
  std::lock_guard lock(g_seam_mutex);
  g_seam = std::move(s);
}

PageCheckLock::Held::~Held() {
  if (!lock_) return;
  {
    std::lock_guard lock(lock_->mutex_);
    // Cleared under the mutex, so a waiter between its test and its sleep cannot miss the change.
    lock_->held_ = false;
  }
  lock_->cv_.notify_all();
}

PageCheckLock::Held PageCheckLock::acquire(os::Clock& clock, std::chrono::milliseconds wait,
                                           std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The waiters form no queue: a release wakes them all, and the first to get the mutex takes the
  // lock. The others find held_ set again and wait out the rest of their time.
  if (!clock.wait_for(lock, cv_, std::move(stop), wait, [this] { return !held_; })) return Held();
  held_ = true;
  return Held(this);
}

PageCheckLock& page_check_lock() {
  static PageCheckLock lock;
  return lock;
}

// The page counts as ready once the document has loaded and its own user lookup has ended without
// failure, so a login is not judged from a half-filled store. An account with a character outside
// the pattern, such as a space, gives logged_in false although account_id still carries it.
// login_required is given even before the page is ready; the probe looks at it only afterwards.
std::string page_state_script() {
  return R"JS((function () {
  var hosts = ["bigo.tv", "www.bigo.tv", "m.bigo.tv"];
  if (location.protocol !== "https:" || hosts.indexOf(location.hostname) < 0) {
    return JSON.stringify({ ready: false });
  }
  var store = window.$nuxt && window.$nuxt.$store;
  var state = (store && store.state) || {};
  var getters = (store && store.getters) || {};
  var info = state.userInfo;
  var account = info && info.bigo_id !== undefined && info.bigo_id !== null ? String(info.bigo_id) : "";
  var ready = document.readyState === "complete" && state.userInfoReady === true &&
      state.userInfoCheckFailed === false;
  var login = ready && getters.isLogin === true;
  return JSON.stringify({
    ready: ready,
    logged_in: login && /^[A-Za-z0-9_.-]{1,128}$/.test(account),
    account_id: login ? account : "",
    login_required: state.streamLoginRequired === true || state.forceLoginRequired === true
  });
})())JS";
}

// A key that is missing or of the wrong type reads as false or empty. The script's short answer
// for a foreign host, with ready alone, therefore gives a valid state that is simply not ready.
std::optional<PageState> read_page_state(const base::json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto flag = [&value](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  PageState p;
  p.ready = flag("ready");
  p.logged_in = flag("logged_in");
  p.login_required = flag("login_required");
  if (auto it = value.find("account_id"); it != value.end() && it->is_string()) {
    p.account_id = it->get<std::string>();
  }
  return p;
}

std::optional<bool> install_probe_hooks(resolve::HiddenWindow& window) {
  // The view's calls each wait at most 3 s; the whole installation gets 5.
  auto answer = std::async(std::launch::async, [&window]() -> bool {
    if (!window.set_muted(true)) return false;
    auto muted = window.is_muted();
    return muted && *muted;
  });
  if (answer.wait_for(kInitWait) != std::future_status::ready) {
    // The view calls end by their own time limits; wait for them so the
    // window outlives nothing that uses it.
    answer.wait();
    // This stays a time-out even if the mute went through during the extra wait.
    return std::nullopt;
  }
  return answer.get();
}

ProbeAnswer probe_room_page(const resolve::ResolveHost& app, const ProbeInput& in) {
  os::Clock& clock = *in.clock;
  auto held_lock = page_check_lock().acquire(clock, kLockWait, in.stop);
  if (!held_lock) return BigoProbeOutcome::connection_failed;
  // The wait for the lock can last 20 s, and the login may have changed meanwhile, so the mode
  // taken before it is tested again.
  if (!session_is_current(in.mode)) return BigoProbeOutcome::unconfirmed;
  // With the lock held, a window still open under this label is not this probe's, so it is left
  // alone and no second one is opened.
  if (app.hidden_window_open(kProbeLabel)) return BigoProbeOutcome::unconfirmed;
  const bool session = in.mode.account_id.has_value();
  // The two modes use different folders, so an anonymous probe does not run on the login session's
  // browser data.
  const fs::path folder = app.app_data_dir() / (session ? kSessionFolder : kAnonymousFolder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return BigoProbeOutcome::unconfirmed;
  const auto page = resolve::normalize_bigo_room_url(in.source);
  if (!page || !resolve::url::Url::parse(*page)) return BigoProbeOutcome::invalid_link;

  auto slot = resolve::new_resolve_cache(in.room_id, clock);
  resolve::HiddenWindowSpec spec;
  spec.label = std::string(kProbeLabel);
  spec.title = std::string(kProbeTitle);
  spec.width = 960;
  spec.height = 700;
  spec.data_dir = folder;
  // The room page is loaded only after the mute has been confirmed, hence the blank start.
  spec.first_uri = "about:blank";
  spec.user_agent = std::string(kProbeUserAgent);
  if (!in.proxy.empty()) spec.proxy = in.proxy;
  spec.allow_navigation = [](std::string_view uri) { return is_allowed_navigation(uri); };
  spec.refuse_new_windows = true;
  spec.document_start_scripts = {studio_hook_script(), resolve::muting_script(true)};
  spec.message_channel.name = std::string(kHookChannel);
  // The slot outlives the window's channel: the receiver holds it.
  spec.message_channel.receive = [slot](std::string_view text, std::string_view page_uri) {
    studio_info_hook(*slot, text, page_uri);
  };
  auto window = app.open_hidden_window(spec);
  if (!window) return BigoProbeOutcome::connection_failed;
  // The close is posted, not awaited: the lock is given back only once the
  // window is gone, or the next probe would take it for a stranger's.
  struct AwaitGone {
    const resolve::ResolveHost& app;
    ~AwaitGone() {
      for (int i = 0; i < 100 && app.hidden_window_open(kProbeLabel); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  } await_gone{app};
  // Declared after await_gone and so destroyed before it: the close is posted first, then the wait
  // runs for 100 rounds of 50 ms, about 5 s at most, and held_lock from the top of the function
  // goes last. Another order would free the lock with the window still open.
  resolve::ProbeWindowGuard guard([w = *window] { w->close(); });

  const auto installed = install_probe_hooks(**window);
  if (!installed) return std::string(kInitTimeoutText);
  if (!*installed) return std::string(kInitFailedText);

  // Taken before the first navigation, so loading, repeats and polling share the same 30 s.
  const auto deadline = clock.now() + kPageDeadline;
  if (!(*window)->navigate(*page, kPageDeadline)) return BigoProbeOutcome::connection_failed;
  // Now and then, on a busy machine, the engine reports the load done but
  // never asks for the page, and the window stays on about:blank: the page
  // is asked for again.
  auto asked_at = clock.now();
  int asked_again = 0;
  // What a demand for login means depends on the mode: an anonymous visitor has to log in, while
  // an account that is already logged in has to pass a verification.
  const auto refusal =
      session ? BigoProbeOutcome::verification_required : BigoProbeOutcome::login_required;
  for (;;) {
    std::optional<PageState> state;
    const std::string uri = (*window)->current_uri();
    const bool on_page = is_allowed_navigation(uri) && uri.starts_with("https:");
    // asked_at moves with each repeat while the deadline stays. A window stuck on about:blank is
    // sent again 5 s after the first navigation returned, once more at least 5 s later, and then
    // no more; a repeat gets only the time that is left.
    if (!on_page && asked_again < kPageAskAgain && clock.now() - asked_at >= kPageGoneWait) {
      ++asked_again;
      asked_at = clock.now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - asked_at);
      if (left > std::chrono::milliseconds(0)) (void)(*window)->navigate(*page, left);
    }
    if (on_page) {
      if (auto value = (*window)->evaluate_json(page_state_script())) {
        state = read_page_state(*value);
      }
    }
    const bool ready = state && state->ready;
    if (ready) {
      // A session probe speaks for one account. If the ready page shows none or a different one,
      // the saved login is marked as failed and whatever the slot holds is ignored.
      if (session && !account_matches(*state, in.mode)) {
        mark_session_failed(in.mode, kSessionChangedText);
        return BigoProbeOutcome::login_required;
      }
      if (state->login_required) return refusal;
    }
    if (auto cached = resolve::cached_resolve_result(*slot)) {
      if (auto* code = std::get_if<BigoProbeOutcome>(&*cached)) {
        // A login_required from the hook waits until the page is ready, because the account test
        // above must run first; in a session it then becomes verification_required. The other
        // codes end the probe at once.
        if (*code != BigoProbeOutcome::login_required) return *code;
        if (ready) return refusal;
      } else if (!session || (ready && account_matches(*state, in.mode))) {
        return std::get<model::ResolveResult>(*cached);
      }
    }
    // A stop, the deadline and a login change all end as unconfirmed. That is no refusal, so none
    // of them puts a hold on the room.
    if (!clock.sleep_for(in.stop, kRound)) return BigoProbeOutcome::unconfirmed;
    if (clock.now() >= deadline) return BigoProbeOutcome::unconfirmed;
    if (!session_is_current(in.mode)) return BigoProbeOutcome::unconfirmed;
  }
}

std::optional<bigo::BigoProbeOutcome> HoldMap::held(std::string_view room_id,
                                                    std::uint64_t generation, os::SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  // A hold stored at minute 0 still answers at 29:59 and is erased when asked for at 30:00.
  // Expired holds that nobody asks for stay in the map and count in size().
  if (now - it->second.stored_at >= kHoldLimit) {
    rooms_.erase(it);
    return std::nullopt;
  }
  // A hold of another generation is passed over but not erased.
  if (it->second.generation != generation) return std::nullopt;
  return it->second.outcome;
}

void HoldMap::hold(std::string_view room_id, bigo::BigoProbeOutcome outcome,
                   std::uint64_t generation, os::SteadyTime now) {
  std::lock_guard lock(mutex_);
  // A room that already has a hold is overwritten in place, so no other room has to go for it even
  // when the map is full.
  if (!rooms_.contains(room_id) && rooms_.size() >= kHoldRooms) {
    rooms_.erase(std::min_element(rooms_.begin(), rooms_.end(), [](auto& a, auto& b) {
      return a.second.stored_at < b.second.stored_at;
    }));
  }
  // Holding a room again restarts its 30 minutes.
  rooms_.insert_or_assign(std::string(room_id), Hold{outcome, generation, now});
}

void HoldMap::release(std::string_view room_id) {
  std::lock_guard lock(mutex_);
  if (auto it = rooms_.find(room_id); it != rooms_.end()) rooms_.erase(it);
}

void HoldMap::clear() {
  std::lock_guard lock(mutex_);
  rooms_.clear();
}

std::size_t HoldMap::size() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

HoldMap& holds() {
  static HoldMap h;
  return h;
}

void reset_holds() {
  holds().clear();
}

}  // namespace plumacast::sites::bigo

namespace plumacast::sites::bigo {

base::Result<model::ResolveResult> check_room(const resolve::ResolveHost& app,
                                              core::CoreState* core, const model::Room& room,
                                              const model::Settings& settings,
                                              std::stop_token stop) {
  os::Clock& clock = core ? *core->clock : os::real_clock();
  const auto room_id = resolve::bigo::room_id_from_url(room.source);
  if (!room_id) return base::fail(std::string(kInvalidLinkText));
  auto proxy = resolve::net::bigo_proxy_route(settings.proxy);
  if (!proxy) return std::unexpected(proxy.error());
  const auto log = [&](std::string_view method, std::string_view outcome,
                       std::string_view message) {
    log_fetch_mode(core, room.id, room.name, method, outcome, message);
  };
  auto mode = fetch_session(*proxy);
  if (!mode) {
    log("paused", "login", mode.error().message);
    return std::unexpected(mode.error());
  }
  const std::string method = mode->account_id ? "session" : "anonymous";
  // The lookup uses the generation just fetched, so a changed login gets a new probe even while
  // the old hold is still within its time.
  if (auto code = holds().held(*room_id, mode->generation, clock.now())) {
    const std::string text(outcome_message(*code));
    log(method, "paused", text);
    return base::fail(text);
  }
  log(method, "fetching", kFetchingText);
  ProbeInput input{room.source, *room_id, *proxy, *mode, &clock, stop};
  ProbeAnswer answer = probe_room_page(app, input);
  // Tested before the answer is looked at: whatever was found under the old login is dropped, and
  // a refusal among it stores no hold. The mode is fetched again so that a pause text, if there is
  // one now, is returned instead of the general text.
  if (!session_is_current(*mode)) {
    auto again = fetch_session(*proxy);
    if (!again) return std::unexpected(again.error());
    return base::fail(std::string(kLoginChangedText));
  }
  if (auto* text = std::get_if<std::string>(&answer)) {
    log(method, "error", *text);
    return base::fail(*text);
  }
  if (auto* code = std::get_if<BigoProbeOutcome>(&answer)) {
    const std::string text(outcome_message(*code));
    if (is_refusal(*code)) {
      holds().hold(*room_id, *code, mode->generation, clock.now());
      log(method, "login", text);
    } else {
      log(method, "error", text);
    }
    return base::fail(text);
  }
  model::ResolveResult result = std::get<model::ResolveResult>(std::move(answer));
  if (auto canonical = resolve::normalize_bigo_room_url(room.source)) {
    result.canonical_source = *canonical;
  }
  // An offline result lets the room go as well. A hold of another generation may still lie here,
  // since held() passes over those.
  holds().release(*room_id);
  result.message = std::string(method_label(method)) + " · " + result.message;
  log(method, result.live ? "live" : "offline", result.message);
  return result;
}

}  // namespace plumacast::sites::bigo
