/*
 * Brings up the product session of a recording, at once or by way of the queue.
 * enqueue_product_tracking filters a request and then either queues it or claims a starting entry,
 * which start_product_session expects to find. An Attempt probes the login, checks the recording,
 * opens the stored row, creates and mutes a window, and registers the recording as running before
 * it spawns the task that drives the observer loop. Where locks nest, active recordings come
 * first, then running, then the store.
 */
#include "plumacast/product/sessions/start_session.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/session_current.hpp"
#include "plumacast/product/exports/product_export.hpp"
#include "plumacast/product/login_probe.hpp"
#include "plumacast/product/login_window.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/observer_loop.hpp"
#include "plumacast/product/observer/observer_window.hpp"
#include "plumacast/product/sessions/recovery.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/product/sessions/start_address.hpp"
#include "plumacast/product/sessions/start_queue.hpp"
#include "plumacast/resolve/assist_proxy.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::product::sessions {
namespace {

using core::CoreState;
using Outcome = ProductStartOutcome;

constexpr std::string_view kNoRecordingText = "请先开始录制，再启动商品记录";
constexpr std::string_view kNoLivePageText =
    "解析器没有返回当前抖音直播页，商品讲解记录未启动；视频录像不受影响";
constexpr std::string_view kForeignAddressText = "抖音直播间地址不在允许域名内";

// The recording is being ended or was asked to stop for good (a stall
// recovery or a folder switch goes on recording).
bool stopping(const core::ActiveTask& entry) {
  const auto cause = static_cast<core::StopCause>(entry.stop_cause.load());
  return entry.stop_phase.load() == 5 || cause == core::StopCause::manual ||
         cause == core::StopCause::low_space || cause == core::StopCause::stream_offline ||
         cause == core::StopCause::duration_limit;
}

// Takes the store lock itself, so it is called where no store guard is held; the active-recordings
// and running locks may be.
base::Result<model::Settings> settings_of(CoreState& core) {
  auto store = core.store.lock();
  return store::load_settings(*store);
}

// What the attempt takes from the recording's entry and the room while the
// active-recordings lock is held.
struct Checked {
  // Both are copies, because they are used long after the active-recordings lock is released.
  std::string live_url;
  std::string proxy;
};

// The attempt's own window: closed on every way out until the loop owns it.
class WindowGuard {
 public:
  explicit WindowGuard(resolve::HiddenWindowRef w) : window_(std::move(w)) {}
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;
  ~WindowGuard() {
    if (window_) window_->close();
  }
  const resolve::HiddenWindowRef& get() const { return window_; }
  resolve::HiddenWindowRef release() { return std::move(window_); }

 private:
  resolve::HiddenWindowRef window_;
};

// One start attempt, used for a single run(). The steps hand results on through members: open_row
// sets the session id and the seed promotion, still_wanted sets wanted_. The room and the
// recording id are references, so the object must not outlive the call that made it; the spawned
// task therefore gets copies.
class Attempt {
 public:
  Attempt(const std::shared_ptr<CoreState>& core, const model::Room& room,
          const std::string& recording_id, std::uint32_t resume_count, bool manual)
      : core_(core),
        room_(room),
        recording_id_(recording_id),
        resume_count_(resume_count),
        manual_(manual) {}

  // Gives the many early returns of attempt() one common cleanup. The row is closed here when this
  // attempt opened it, did not start and the recording is no longer current. While the recording
  // is still current the row stays open, and a later attempt picks it up again in open_row.
  base::Result<Outcome> run() {
    auto outcome = attempt();
    const bool gave_up = !outcome || *outcome != Outcome::started;
    if (gave_up && row_open_ && !current()) end_row_again();
    return outcome;
  }

 private:
  base::Result<Outcome> attempt() {
    {
      std::lock_guard lock(core_->product_starting.mutex);
      // The caller has claimed this entry beforehand, through admit_next or
      // enqueue_product_tracking. If it is gone, the start was withdrawn, and the attempt fails
      // instead of claiming a new one.
      auto it = core_->product_starting.value.find(recording_id_);
      if (it == core_->product_starting.value.end() || !it->second)
        return base::fail(std::string(recovery_cancelled()));
      // Shares the flag itself, not its present value: a cancel set at any later point is seen by
      // the checks below and by the observer loop, which receives the same flag.
      cancel_ = it->second;
    }
    if (cancel_->load()) return Outcome::not_started;
    if (!current()) return Outcome::not_started;

    // Probed before check_recording, so the active-recordings lock is not held while the probe
    // runs.
    const std::string_view word = login_word();
    auto checked = check_recording(word);
    if (!checked) return std::unexpected(checked.error());
    // An Outcome here is a quiet end of the attempt; a Checked carries the values for the steps
    // below.
    if (std::holds_alternative<Outcome>(*checked)) return std::get<Outcome>(*checked);
    const Checked& at = std::get<Checked>(*checked);

    // Opened before the address is examined, so that a refused address or a failed window can be
    // written to the row as its result.
    auto row = open_row(at.live_url);
    if (!row) return std::unexpected(row.error());
    row_open_ = true;

    auto address = resolve::url::Url::parse(at.live_url);
    if (!address) return base::fail("当前抖音直播间地址无效");
    if (!is_douyin_url(*address)) {
      auto store = core_->store.lock();
      // This branch finishes the row itself. With the flag cleared, run() does not go over it a
      // second time and the "incompatible" status stands.
      row_open_ = false;
      if (auto st = store::finish_product_session(*store, session_id_, "incompatible",
                                                  kForeignAddressText, "", "");
          !st)
        return std::unexpected(st.error());
      return base::fail(std::string(kForeignAddressText));
    }

    const std::string label = observer_window_label(recording_id_);
    auto folder = profile_folder(at.proxy);
    if (!folder) return std::unexpected(folder.error());
    auto route = resolve::douyin_assist_proxy_check(at.proxy);
    if (!route) return std::unexpected(route.error());

    // Two answers come back: the status carries a failure to read the settings, wanted_ the
    // decision itself. Both have to be looked at.
    if (auto gone = still_wanted(); !gone) return std::unexpected(gone.error());
    if (!wanted_) return Outcome::not_started;

    product::observer::ObserverWindowRequest request;
    request.label = label;
    request.room_name = room_.name;
    request.address = *address;
    request.data_dir = *folder;
    // Explicitly direct without a route, as the login window on the same
    // data manager is: the environment's proxy never applies.
    request.proxy = *route ? (*route)->serialize() : std::string();
    auto made = product::observer::open_observer_window(*core_, request);
    if (!made) {
      const std::string text = "商品观察器窗口创建失败：" + made.error().message;
      auto store = core_->store.lock();
      // Cleared for the same reason as with a foreign address: the row gets its final status right
      // here.
      row_open_ = false;
      (void)store::finish_product_session(*store, session_id_, "incompatible", text, "", "");
      return base::fail(text);
    }
    WindowGuard window(*made);

    // Asked again because no lock is held while the window is created, so a stop or the switch may
    // have come in the meantime.
    if (auto gone = still_wanted(); !gone) return std::unexpected(gone.error());
    if (!wanted_) return Outcome::not_started;
    if (auto muted = product::observer::mute_observer_window(*core_, window.get()); !muted)
      return std::unexpected(muted.error());

    // The map receives a copy of this value. finished is a shared pointer, so the object the task
    // raises is the one the map entry refers to.
    core::RunningProductSession running;
    running.window_label = window.get()->label();
    running.cancel = cancel_;
    {
      // Held until the recording is registered, so its entry cannot be removed or replaced between
      // the check and the insertion.
      std::lock_guard active(core_->active_recordings.mutex);
      // The recording may have ended or been replaced while the window came
      // up; registering then would leave an observer nobody stops.
      auto it = core_->active_recordings.value.find(room_.id);
      if (it == core_->active_recordings.value.end() || !it->second ||
          it->second->recording.recording_id != recording_id_ || stopping(*it->second))
        return Outcome::not_started;
      std::lock_guard lock(core_->product_running.mutex);
      // Last look at the flag and the exit, with the running lock already taken. The settings read
      // that follows nests the store lock inside both others.
      if (cancel_->load() || core_->exiting.load()) return Outcome::not_started;
      auto settings = settings_of(*core_);
      if (!settings) return std::unexpected(settings.error());
      if (!settings->douyin_product_enabled) return Outcome::not_started;
      // For a moment the recording is both starting and running, because the starting entry is
      // left for the caller to settle. observer_slots_in_use counts such a recording once, so the
      // limit is not used up twice.
      core_->product_running.value.insert_or_assign(recording_id_, running);
    }

    store::log_event(
        core_->store, "info", manual_ ? "product_manual_start" : "product_auto_start", room_.id,
        room_.name,
        manual_ ? "[商品讲解] 已手动开始商品记录" : "[商品讲解] 已按主播设置自动开始商品记录",
        "商品记录与录像相互隔离");

    // Rebuilt as a queue entry so that run_task_chain can resume the start after a lost login or a
    // window that must be rebuilt. The new entry comes with a flag of its own; it is replaced by
    // the attempt's flag, so a cancel still reaches the resumed start, and the resume count is
    // carried on.
    core::QueuedProductStart start =
        new_queued_start(*core_, recording_id_, room_.id, room_.name, manual_);
    start.cancel = cancel_;
    start.resume_count = resume_count_;
    product::observer::ObserverInputs inputs;
    inputs.core = core_;
    // The window passes to the loop here. Nothing after this line returns early, so the guard has
    // no failure left to cover.
    inputs.window = window.release();
    inputs.cancel = cancel_;
    inputs.stop_requested_at = running.stop_requested_at;
    inputs.room = room_;
    inputs.session_id = session_id_;
    inputs.recording_id = recording_id_;
    inputs.live_url = at.live_url;
    // Empty for a newly inserted row; a reopened one passes on the promotion it last confirmed.
    inputs.initial_promotion_id = seed_promotion_;
    auto loop = product::observer::spawn_observer_task(std::move(inputs));
    // The captures are copies or moved values, core included, because the task goes on after this
    // Attempt is destroyed. The lambda is mutable so that start and loop can be moved on into
    // run_task_chain.
    core::background_tasks().spawn(
        "product-session", [core = core_, start = std::move(start), loop = std::move(loop),
                            finished = running.finished](std::stop_token) mutable {
          run_task_chain(core, std::move(start), std::move(loop), finished);
        });
    return Outcome::started;
  }

  // The recording ended while the row was being set up: its own end may
  // already have closed the session, so the row is closed again here rather
  // than left open with nobody to end it.
  void end_row_again() {
    auto store = core_->store.lock();
    auto found = store::find_product_session(*store, recording_id_);
    // A row with an end time was already closed and keeps that result. A row with another id
    // belongs to a different session and is left alone.
    if (!found || !*found || (*found)->id != session_id_ || (*found)->ended_at) return;
    auto events = store::list_product_events(*store, recording_id_);
    // An event list that cannot be read counts as 0 events when the end status is chosen.
    const auto end = product::exports::session_end_status(**found, events ? events->size() : 0);
    (void)store::finish_product_session(*store, session_id_, end.status, end.summary,
                                        (*found)->export_excel_path, (*found)->export_csv_path);
  }

  static std::string_view recovery_cancelled() { return product::sessions::kCancelledText; }

  bool current() {
    // The exit counts as not current, so run() also closes an open row when the program is
    // shutting down.
    return !core_->exiting.load() && core::is_session_current(*core_, room_.id, recording_id_);
  }

  // Returns a view, so the probed status is first copied into login_word_, which outlives the
  // local probe result. A failed probe is logged and answered with kLoginChecking, which
  // check_recording turns into a later retry, not into a demand to log in.
  std::string_view login_word() {
    auto probed = probe_douyin_login(core_, false);
    if (probed) {
      login_word_ = probed->status;
      return login_word_;
    }
    auto store = core_->store.lock();
    (void)store::append_event_log(*store, "warning", "product_login_check_failed", room_.id,
                                  room_.name, "[商品讲解] 无法确认抖音登录状态，未启动商品记录",
                                  fmt::format("{}；录像仍在正常进行", probed.error().message));
    return kLoginChecking;
  }

  // The checks made while the recording's entry cannot change: the entry,
  // the switch, the room's mode, the login and the live page address.
  base::Result<std::variant<Outcome, Checked>> check_recording(std::string_view word) {
    std::lock_guard active(core_->active_recordings.mutex);
    auto it = core_->active_recordings.value.find(room_.id);
    if (it == core_->active_recordings.value.end() || !it->second) return Outcome::not_started;
    // A reference into the active entry, valid just as long as the lock above is held; what later
    // steps need is returned as copies in Checked.
    const core::ActiveTask& entry = *it->second;
    auto settings = settings_of(*core_);
    if (!settings) return std::unexpected(settings.error());
    if (entry.recording.recording_id != recording_id_) return Outcome::not_started;
    if (stopping(entry) || cancel_->load() || core_->exiting.load()) return Outcome::not_started;
    if (!settings->douyin_product_enabled) return Outcome::not_started;
    // A manual start goes ahead whatever the room's mode. For an automatic one the room is read
    // again, since room_ may date from before the mode was changed. The block also ends the store
    // guard before log_event is handed the store.
    if (!manual_) {
      auto store = core_->store.lock();
      auto room = store::get_room(*store, room_.id);
      if (!room) return std::unexpected(room.error());
      if (!*room || (*room)->product_tracking_mode != "on") return Outcome::not_started;
    }
    if (word != kLoginLoggedIn) {
      store::log_event(core_->store, "warning", "product_not_logged_in", room_.id, room_.name,
                       "[商品讲解] 未登录抖音，未启动商品记录", "录像仍在正常进行");
      // kLoginChecking and kLoginUnreachable leave the login undecided, so trying again later can
      // succeed without the user. Other words mean that a login has to happen first.
      return word == kLoginChecking || word == kLoginUnreachable ? Outcome::retry_later
                                                                 : Outcome::login_required;
    }
    // The page address of the running recording is preferred; the room's configured source serves
    // as the fallback.
    auto live = resolve::douyin_live_room_url(entry.page_url);
    if (!live) live = resolve::douyin_live_room_url(room_.source);
    if (!live) return base::fail(std::string(kNoLivePageText));
    return Checked{*live, settings->proxy};
  }

  // Reopens the recording's row (same id) or inserts a new one.
  base::Status open_row(const std::string& live_url) {
    // One store lock covers the lookup and the write, so no second row for this recording can be
    // inserted between them.
    auto store = core_->store.lock();
    auto found = store::find_product_session(*store, recording_id_);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (auto st = store::reopen_product_session(*store, (*found)->id); !st) return st;
      session_id_ = (*found)->id;
      seed_promotion_ = (*found)->last_confirmed_promotion_id;
      return {};
    }
    store::ProductSession row;
    row.id = base::ids::new_uuid_v4();
    row.recording_id = recording_id_;
    row.room_id = room_.id;
    row.platform_room_id = first_numeric_segment(live_url).value_or("");
    row.started_at = base::timefmt::now_rfc3339();
    row.observer_version = std::string(product::observer::kObserverVersion);
    row.status = "connecting";
    if (auto st = store::insert_product_session(*store, row); !st) return st;
    session_id_ = row.id;
    return {};
  }

  // The shared Douyin profile, in the folder of the proxy route so the
  // login window, the resolver's windows and the observers share a login.
  base::Result<std::filesystem::path> profile_folder(const std::string& proxy) {
    auto base = webview_profile_dir(*core_->app);
    if (!base) return std::unexpected(base.error());
    const auto folder = resolve::douyin_webview_folder(core_->app->app_data_dir(), proxy);
    // With an error_code the filesystem calls report instead of throwing, and a folder that cannot
    // be created ends the attempt as an ordinary failure.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
    // Replaces the mode instead of adding to it: on POSIX systems the folder ends up as 0700, open
    // to its owner alone.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return folder;
  }

  // Sets wanted_ false when a stop, a pause, the exit or the switch came
  // meanwhile.
  base::Status still_wanted() {
    // Reset first, so an early return below means "not wanted" even if the previous call had set
    // it to true.
    wanted_ = false;
    if (cancel_->load() || core_->exiting.load()) return {};
    {
      // The block releases this lock before the settings are read. The answer can therefore be out
      // of date at once, which is why the registration in attempt() checks again under the lock.
      std::lock_guard active(core_->active_recordings.mutex);
      auto it = core_->active_recordings.value.find(room_.id);
      if (it == core_->active_recordings.value.end() || !it->second || stopping(*it->second))
        return {};
    }
    auto settings = settings_of(*core_);
    if (!settings) return std::unexpected(settings.error());
    wanted_ = settings->douyin_product_enabled;
    return {};
  }

  std::shared_ptr<CoreState> core_;
  const model::Room& room_;
  const std::string& recording_id_;
  std::uint32_t resume_count_;
  bool manual_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::string login_word_;
  // Set once the row is reopened or inserted; end_row_again compares it with the stored row before
  // closing anything.
  std::string session_id_;
  std::string seed_promotion_;
  bool wanted_ = false;
  // True while closing the row is still up to run(); a branch that finishes the row itself clears
  // it first.
  bool row_open_ = false;
};

}  // namespace

// The recording must already have its entry among the starting ones, or the attempt fails as
// cancelled. Settling the outcome is left to the caller, as both the pump and
// enqueue_product_tracking do.
base::Result<ProductStartOutcome> start_product_session(const std::shared_ptr<CoreState>& core,
                                                        const model::Room& room,
                                                        const std::string& recording_id,
                                                        std::uint32_t resume_count,
                                                        bool manually_requested) {
  return Attempt(core, room, recording_id, resume_count, manually_requested).run();
}

// Turns a request into a queued or an immediate start and returns a text for the user. A wrong
// platform, the switch being off or a session already present is an error for a manual request and
// an empty text for an automatic one. A recording that is no longer current gives an empty text in
// both cases.
base::Result<std::string> enqueue_product_tracking(const std::shared_ptr<CoreState>& core,
                                                   const model::Room& room,
                                                   const std::string& recording_id,
                                                   bool manually_requested) {
  auto settings = settings_of(*core);
  if (!settings) return std::unexpected(settings.error());
  if (room.platform != "douyin") {
    if (manually_requested) return base::fail("商品讲解记录目前只支持抖音直播间");
    return std::string();
  }
  if (!settings->douyin_product_enabled) {
    if (manually_requested) return base::fail("请先在“商品”页面打开商品讲解记录功能");
    return std::string();
  }
  if (!manually_requested && room.product_tracking_mode != "on") return std::string();
  if (core->exiting.load() || !core::is_session_current(*core, room.id, recording_id))
    return std::string();

  core::QueuedProductStart start =
      new_queued_start(*core, recording_id, room.id, room.name, manually_requested);
  const std::uint32_t limit = settings->product_max_observers;
  bool queued = false;
  {
    // The same three locks as in admit_next. The duplicate check, the slot count and the claim
    // form one step, so the pump cannot take the last slot or the same recording in between.
    std::scoped_lock lock(core->product_running.mutex, core->product_starting.mutex,
                          core->product_queue.mutex);
    if (core->product_running.value.contains(recording_id) ||
        core->product_starting.value.contains(recording_id)) {
      if (manually_requested) return base::fail("该直播间已经在记录商品讲解");
      return std::string();
    }
    auto& queue = core->product_queue.value;
    // A recording waits in the queue at most once; the entry already there keeps its place and a
    // repeated request just gets this text.
    for (const auto& q : queue)
      if (q.recording_id == recording_id) return std::string("该直播间已在等待商品监控名额");
    // With a limit of 2, one running and one starting recording fill the slots (2 >= 2) and the
    // request is queued; with a limit of 3 it starts at once.
    if (observer_slots_in_use(*core) >= limit) {
      queue_push(queue, start.clone());
      queued = true;
    } else {
      // Claims the slot before the locks are released. The attempt looks up this very entry and
      // takes the cancel flag from it.
      core->product_starting.value.emplace(recording_id, start.cancel);
    }
  }
  if (queued) {
    store::log_event(core->store, "info", "product_queued", room.id, room.name,
                     "[商品讲解] 已进入商品监控排队",
                     fmt::format("当前商品观察器上限为 {} 路；视频录像继续正常进行", limit));
    return fmt::format("商品记录已排队，当前最多同时运行 {} 路；视频仍在正常录制", limit);
  }
  // Runs on the caller's thread after the locks are released, because the attempt takes the
  // starting and running locks itself. The resume count of 0 marks a first start.
  auto outcome = start_product_session(core, room, recording_id, 0, manually_requested);
  auto text = product::sessions::settle_start_outcome(core, start, outcome);
  // A start that did not come up gave its slot back; one queued meanwhile
  // would otherwise wait for an unrelated session to end.
  if (!outcome || *outcome != ProductStartOutcome::started) {
    // A task of its own, so the caller gets its text without waiting for the attempts the pump may
    // make.
    core::background_tasks().spawn("product-start-queue",
                                   [core](std::stop_token) { run_product_start_queue(core); });
  }
  return text;
}

// The manual start of a room's current recording. It finds the recording id first, then the stored
// room, and holds neither lock when it goes on to enqueue_product_tracking.
base::Result<std::string> start_product_tracking(const std::shared_ptr<CoreState>& core,
                                                 std::string_view room_id) {
  std::string recording_id;
  {
    std::lock_guard lock(core->active_recordings.mutex);
    auto it = core->active_recordings.value.find(std::string(room_id));
    // An entry whose recording id is still empty is treated like no recording, since sessions are
    // keyed by that id.
    if (it == core->active_recordings.value.end() || !it->second ||
        it->second->recording.recording_id.empty())
      return base::fail(std::string(kNoRecordingText));
    recording_id = it->second->recording.recording_id;
  }
  std::optional<model::Room> room;
  {
    auto store = core->store.lock();
    auto found = store::get_room(*store, room_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::fail("主播不存在");
    room = std::move(**found);
  }
  // Passed as manual, so the room's tracking mode is not asked for and refusals come back as
  // messages.
  return enqueue_product_tracking(core, *room, recording_id, true);
}

}  // namespace plumacast::product::sessions
