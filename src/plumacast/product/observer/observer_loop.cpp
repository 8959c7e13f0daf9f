/*
 * Polls the observer page of one recording session, stores what it hands back and repairs the page
 * when it fails. Loop::run calls start once, then alternates a short pause with cycle, which sends
 * a receipt made from cache_, reads and checks the drain, commits it under the product_running
 * lock and lets judge set status, gaps and reloads. cache_ carries the stored position from one
 * commit to the next receipt, and trouble_ holds the reload schedule shared with recover_observer.
 * Once start has succeeded, each way out goes through finish, which drains a last time if a stop
 * was requested.
 */
#include "plumacast/product/observer/observer_loop.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "plumacast/base/time.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/product/observer/batch_commit.hpp"
#include "plumacast/product/observer/capture_report.hpp"
#include "plumacast/product/observer/delivery_state.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/observer_checks.hpp"
#include "plumacast/product/observer/observer_script.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product::observer {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSecond = kNanosPerSecond;
constexpr std::chrono::milliseconds kCyclePause{250};
constexpr std::chrono::seconds kFinalDrainWait{4};

// The final drain may not hold a stop for longer than 4 s, whatever the
// window's own waits are: it runs on a thread of its own, and an answer
// that comes too late is dropped there.
base::Result<base::json::Value> evaluate_within(core::CoreState& core,
                                                const resolve::HiddenWindowRef& window,
                                                std::string script,
                                                std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<base::Result<base::json::Value>> value;
  };
  // Shared by the waiting caller and the detached thread, so an answer that arrives after the
  // timeout still has a place to go; the last holder frees it.
  auto answer = std::make_shared<Answer>();
  // window and script are captured by value, because the thread may outlive this call and its
  // references.
  std::thread([answer, window, script = std::move(script)] {
    auto value = window->evaluate_json_bounded(script, kMaxDrainBytes);
    {
      // Stored under the mutex the waiter uses, so the wait cannot miss a value that arrives
      // between its check and its sleep.
      std::lock_guard lock(answer->mutex);
      answer->value = std::move(value);
    }
    answer->cv.notify_all();
  }).detach();
  std::unique_lock lock(answer->mutex);
  if (!core.clock->wait_for(lock, answer->cv, {}, limit,
                            [&] { return answer->value.has_value(); })) {
    return base::fail("停止前商品回传超时");
  }
  // Moved out while the lock is still held; the thread does not touch the value after setting it.
  return std::move(*answer->value);
}

base::Result<BrowserDrain> read_drain(const base::json::Value& value) {
  // A text answer is read from its text, so the size bound applies before
  // it is parsed again.
  if (value.is_string()) return BrowserDrain::from_text(value.get<std::string>());
  return BrowserDrain::from_value(value);
}

class Loop {
 public:
  // core_ is taken from in_, not from the moved-from argument, which works because in_ is declared
  // before core_ and so initialised first.
  explicit Loop(ObserverInputs in) : in_(std::move(in)), core_(*in_.core) {}

  ObserverExit run() {
    // finish is skipped here: start has already closed the window and removed the entry.
    if (!start()) return ObserverExit::ended;
    for (;;) {
      if (stopping_at_head()) return finish();
      // The last reload gets 20 s to show an effect. With four attempts made and page_loaded_at at
      // 100 s, the loop goes on at 115 s and gives the window up at 120 s. judge sets the attempts
      // back to 0 once the page works.
      if (trouble_.reload_attempts >= 4 &&
          elapsed_ns(now(), trouble_.page_loaded_at) >= 20 * kSecond) {
        // Set before finish, which reads it to decide whether the product_running entry stays.
        exit_ = ObserverExit::rebuild_window;
        product::sessions::update_session_status(core_, in_.session_id, trouble_.last_status,
                                                 "reconnecting", "",
                                                 "商品页面恢复未成功，正在重新建立独立采集窗口");
        return finish();
      }
      (void)core_.clock->sleep_for({}, kCyclePause);
      // Asked again because a stop may come during the pause; the final drain then takes the place
      // of another cycle.
      if (cancelled()) return finish();
      if (!cycle()) return finish();
    }
  }

 private:
  std::uint64_t now() const { return core::product_monotonic_ns(core_); }
  bool cancelled() const { return in_.cancel->load() || core_.exiting.load(); }
  std::string utc_now() const { return utc_before(core_, 0); }

  void log(std::string_view level, std::string_view code, std::string_view message,
           std::string_view details) {
    store::log_event(core_.store, level, code, in_.room.id, in_.room.name, message, details);
  }

  void status(std::string_view word, std::string_view message_at, std::string_view summary) {
    product::sessions::update_session_status(core_, in_.session_id, trouble_.last_status, word,
                                             message_at, summary);
  }

  // The recording this loop serves is gone or ending (an orphan whose
  // cancel never came): the same as a stop at this moment. A part change of
  // the recording is not an end, so its stop phase alone does not count.
  bool recording_gone() {
    std::lock_guard lock(core_.active_recordings.mutex);
    auto it = core_.active_recordings.value.find(in_.room.id);
    if (it == core_.active_recordings.value.end()) return true;
    const auto& task = *it->second;
    // The id is compared because the room may by now have a newer recording than the one this loop
    // serves.
    return task.recording.recording_id != in_.recording_id || task.stop_phase.load() == 5 ||
           task.finished.load();
  }

  bool stopping_at_head() {
    if (cancelled()) return true;
    if (!recording_gone()) return false;
    // Succeeds just while the time is still 0, so an earlier stop time is kept. The value is at
    // least 1 because final_drain reads 0 as "no time recorded".
    std::uint64_t unset = 0;
    (void)in_.stop_requested_at->compare_exchange_strong(unset, std::max<std::uint64_t>(now(), 1));
    // Set after the time, so whoever sees the flag also finds a stop time.
    in_.cancel->store(true);
    return true;
  }

  // The caller must hold product_running.mutex. The window label tells this loop's entry from one
  // that a replacement window made for the same recording.
  bool owns_entry_locked() const {
    auto it = core_.product_running.value.find(in_.recording_id);
    return it != core_.product_running.value.end() &&
           it->second.window_label == in_.window->label();
  }

  void remove_own_entry() {
    // Check and erase share one lock, so an entry that was replaced in between is not erased.
    std::lock_guard lock(core_.product_running.mutex);
    if (owns_entry_locked()) core_.product_running.value.erase(in_.recording_id);
  }

  bool start() {
    base::Result<DeliveryCache> loaded;
    {
      // The store lock ends with this block, before disable_session or any window call runs.
      auto store = core_.store.lock();
      loaded = load_delivery_state(*store, in_.session_id, in_.initial_promotion_id);
    }
    if (!loaded) {
      // An unreadable checkpoint ends the session's observer instead of starting from a fresh
      // state; no drain script has run by then, so the page has been told to forget nothing.
      disable_session(core_, in_.room, in_.session_id, "degraded",
                      std::string(kUnreadableCheckpointPrefix) + loaded.error().message);
      in_.window->close();
      remove_own_entry();
      return false;
    }
    cache_ = std::move(*loaded);
    // The page's age counts from here for the 20 s and 30 s limits until a reload sets it anew.
    trouble_.page_loaded_at = now();
    return true;
  }

  void recover(std::uint64_t at, std::string_view reason) {
    recover_observer(core_, *in_.window, in_.room, in_.live_url, in_.session_id, trouble_, at,
                     reason);
  }

  // One cycle; false when the loop must finish.
  bool cycle() {
    // Taken before the page call and used when that call gives nothing; `t` is taken after it,
    // since the call itself may take a while.
    const std::uint64_t cycle_time = now();
    // The receipt is rebuilt from cache_ in each cycle, so it names what the store holds and not
    // what was merely received.
    auto answer =
        in_.window->evaluate_json_bounded(cycle_script(receipt_argument(cache_)), kMaxDrainBytes);
    if (!answer) {
      recover(cycle_time, "商品页面暂时无法读取：" + answer.error().message);
      return true;
    }
    if (answer->is_null()) {
      recover(cycle_time, "商品页面仍在加载或观察器尚未就绪");
      return true;
    }
    // A stop may have come while the page was answering. This answer is dropped uncommitted and
    // final_drain asks the page again.
    if (cancelled()) return false;
    const std::uint64_t t = now();
    auto drain = read_drain(*answer);
    if (!drain) {
      recover(t, "商品页面数据暂不可读，正在独立恢复：" + drain.error().message);
      return true;
    }
    // This check and the next come before the commit, so neither another script version nor
    // another page can add products to the session.
    if (drain->version != kObserverVersion) {
      recover(t, "商品页面观察器版本尚未就绪，正在重新加载");
      return true;
    }
    if (!same_room_path(in_.live_url, drain->room_path)) {
      recover(t, "商品页面位置已变化，未接收非目标页面的商品");
      return true;
    }
    base::Result<CommitFlags> committed;
    {
      // Held across the commit, so a stop or a replacement of the entry
      // never lands in the middle of one.
      std::lock_guard lock(core_.product_running.mutex);
      // Read again under the lock: after a stop or a change of owner no ordinary commit may
      // follow, and finish decides what is still stored.
      if (in_.cancel->load() || !owns_entry_locked()) return false;
      committed = commit_and_report(core_, in_.room, in_.recording_id, in_.session_id, cache_,
                                    *drain, t, std::nullopt, throttle_, false);
    }
    if (!committed) {
      delivery_retry(t, *drain, committed.error());
      return true;
    }
    // Looked at after the commit, so what this drain brought is stored even if the login turns out
    // to be lost.
    if (drain->login_dialog_visible) return login_dialog(t);
    // One drain without the dialog restarts the 3 s count.
    login_dialog_since_.reset();
    judge(t, *drain, *committed);
    return true;
  }

  void delivery_retry(std::uint64_t t, const BrowserDrain& drain, const base::Error& error) {
    const std::string text = "商品消息暂未可靠接收，将重传：" + error.message;
    status("delivery_retry", "", text);
    if (drain.delivery) {
      bool first_failure = false;
      {
        auto store = core_.store.lock();
        // The earlier mark is read before a new one is set. The status is updated on each failure,
        // but the event is logged just for the first, when no mark existed yet.
        auto before = store::get_delivery_retry(*store, in_.session_id);
        if (before) {
          auto marked = store::mark_delivery_retry(*store, in_.session_id, drain.probe_id,
                                                   drain.delivery->through_sequence,
                                                   drain.delivery->catalog_revision, utc_now());
          first_failure = marked && !*before;
        }
      }
      if (first_failure) {
        log("warning", "product_store_error", "[商品讲解] 商品消息尚未提交，保留页面消息等待重传",
            error.message);
      }
    }
    trouble_.last_status = "delivery_retry";
    // Other errors are simply tried again in the next cycle; a refused batch would come back the
    // same, so the page goes through recovery.
    if (is_batch_refusal(error)) recover(t, "商品回传批次持续不可读，正在独立恢复");
  }

  bool login_dialog(std::uint64_t t) {
    if (!login_dialog_since_) {
      login_dialog_since_ = t;
      return true;
    }
    // A dialog first seen at 10 s is tolerated at 12 s and ends the session's observer at 13 s.
    if (elapsed_ns(t, *login_dialog_since_) < 3 * kSecond) return true;
    {
      auto store = core_.store.lock();
      (void)store::set_app_state(*store, "douyin_login_status", "logged_out");
    }
    disable_session(core_, in_.room, in_.session_id, "login_expired", kLoginExpiredText);
    exit_ = ObserverExit::login_lost;
    return false;
  }

  void log_page_state(std::uint64_t t, const BrowserDrain& d) {
    std::string text = page_state_text(d);
    if (text == probe_text_) return;
    // A skipped text is not remembered, so a change that lasts is logged once 5 s have passed, and
    // one that reverts sooner leaves no event.
    if (probe_text_logged_at_ && elapsed_ns(t, *probe_text_logged_at_) < 5 * kSecond) return;
    log("info", "product_probe_state", "[商品讲解] 商品页面采集状态", text);
    probe_text_ = std::move(text);
    probe_text_logged_at_ = t;
  }

  void write_catalog(std::uint64_t t, const BrowserDrain& d, const std::string& seen_at) {
    if (!d.current) return;
    auto row = catalog_row(in_.session_id, *d.current, seen_at);
    if (!row) return;
    std::string signature;
    for (const std::string* s : {&row->promotion_id, &row->product_id, &row->shop_id, &row->title,
                                 &row->cover_url, &row->detail_url}) {
      signature += *s;
      // The separator keeps neighbouring texts apart: "ab" with "c" and "a" with "bc" would
      // otherwise give the same signature.
      signature += '\x1f';
    }
    signature += row->catalog_index ? std::to_string(*row->catalog_index) : std::string("-");
    // An unchanged product is written again after 60 s, which spares the store up to about 240
    // writes at one cycle per 250 ms. A changed one is written at once.
    if (signature == catalog_signature_ && elapsed_ns(t, catalog_written_at_) < 60 * kSecond) {
      return;
    }
    base::Status written;
    {
      auto store = core_.store.lock();
      written = store::upsert_product_catalog_row(*store, *row);
    }
    // The old signature stays after a failed write, so the next cycle tries again.
    if (!written) return;
    catalog_signature_ = std::move(signature);
    catalog_written_at_ = t;
  }

  bool open_gap(const std::string& started_at, std::string_view reason) {
    auto store = core_.store.lock();
    auto opened = store::open_capture_gap_counted(*store, in_.session_id, started_at, reason);
    return opened && *opened;
  }

  bool close_gap(const std::string& ended_at) {
    auto store = core_.store.lock();
    auto closed = store::close_capture_gap_counted(*store, in_.session_id, ended_at);
    // A store error and "nothing was open" both read as false; judge relies on this to log a
    // recovery once and not in each cycle.
    return closed && *closed;
  }

  // Steps after a committed drain without the login dialog.
  void judge(std::uint64_t t, const BrowserDrain& d, const CommitFlags& flags) {
    log_page_state(t, d);
    const std::string seen_at = d.captured_at.empty() ? utc_now() : d.captured_at;
    write_catalog(t, d, seen_at);
    const bool recent = has_recent_shopping_message(d);

    // A new probe id means a new observer in the page, so what the old one had confirmed no longer
    // counts and the clocks restart at `t`.
    if (!last_probe_id_ || *last_probe_id_ != d.probe_id) {
      last_probe_id_ = d.probe_id;
      stream_alive_at_ = t;
      uncertain_since_.reset();
      capture_confirmed_ = false;
      not_capturing_since_ = t;
    }

    const bool alive = stream_alive(d, recent);
    if (alive) stream_alive_at_ = t;
    // Two ways to be stale: no sign of life for 180 s (last alive at 100 s, stale from 280 s), or
    // a socket that claims to be open while its transport age is 90 s or more, which needs no
    // waiting.
    const bool stale =
        !alive && (elapsed_ns(t, stream_alive_at_) >= 180 * kSecond ||
                   (d.websocket_known && d.websocket_open && d.transport_activity_age_ms &&
                    !is_fresh_age(d.transport_activity_age_ms)));

    // Saved before the branches below may set the flag, so the first confirmation can be told from
    // later ones.
    const bool was_confirmed = capture_confirmed_;
    const bool complete = has_complete_current(d);
    std::optional<std::string> check_reason;
    // The page shows that something is being presented but the product cannot be used. This
    // outranks flags.capturing, and the doubt keeps its first start time.
    if ((d.current || d.explanation_badge_visible) && !complete) {
      check_reason = "讲解中商品卡暂时无法读取，正在核验商品采集";
      if (!uncertain_since_) uncertain_since_ = t;
    } else if (flags.capturing) {
      uncertain_since_.reset();
      capture_confirmed_ = true;
      not_capturing_since_.reset();
    } else {
      if (flags.evidence_lost && !uncertain_since_) uncertain_since_ = t;
      if (!not_capturing_since_) not_capturing_since_ = t;
      if (capture_confirmed_) {
        // After a confirmation, quiet spells are normal for up to 300 s. Then the doubt is dated
        // back: with capture last seen ending at 1000 s, at 1300 s uncertain_since_ becomes 1000
        // s, so the 30 s limit in unverified has already passed.
        if (!uncertain_since_ && elapsed_ns(t, *not_capturing_since_) >= 300 * kSecond) {
          uncertain_since_ = not_capturing_since_;
        }
        if (uncertain_since_) check_reason = "商品消息未能持续确认到对应商品，正在核验商品采集";
      } else {
        check_reason = "商品采集尚未就绪，正在核验；此时尚不能确认商品记录完整";
        // Without any confirmation the doubt starts with the probe itself, and unverified allows
        // it 120 s.
        if (!uncertain_since_) uncertain_since_ = not_capturing_since_;
      }
    }
    // A first confirmation that comes 30 s or more after the page load leaves a gap from the load
    // up to now. When the rest of this call runs through, close_gap below ends it at seen_at.
    if (!was_confirmed && capture_confirmed_ &&
        elapsed_ns(t, trouble_.page_loaded_at) >= 30 * kSecond) {
      (void)open_gap(utc_before(core_, elapsed_ns(t, trouble_.page_loaded_at)),
                     "商品页面启动后较长时间未确认采集能力");
    }

    // Doubt about the capture goes first, because unverified has its own time limits; connection
    // trouble is handled when there is no such doubt.
    if (check_reason) return unverified(t, *check_reason);
    if (!d.document_ready) return recover(t, "商品页面正在初始化");
    if (!d.online || stale || (d.websocket_known && !d.websocket_open)) {
      return recover(t, stale ? "商品连接活性长时间无法确认，正在独立重新加载核验；录像不受影响"
                              : "抖音商品消息连接暂时中断，正在等待恢复；录像不受影响");
    }
    // Reached when neither doubt nor connection trouble is left, so the next trouble starts again
    // from the first delay.
    trouble_.trouble_since.reset();
    trouble_.next_reload_at.reset();
    trouble_.reload_attempts = 0;
    if (flags.capturing && close_gap(seen_at)) {
      log("info", "product_capture_recovered", "[商品讲解] 商品采集已恢复",
          "此前采集不确定区间已保留，无法自动补回其中的商品");
    }
    const std::string message_at = recent ? seen_at : std::string();
    if (complete && alive) {
      status("healthy", message_at, "");
    } else if (complete) {
      status("page_monitoring", message_at,
             "商品消息订阅不可见，正在使用讲解中商品卡的连续页面确认；不采集仅在商品列表中的商品");
    } else {
      status("waiting_product", message_at, "");
    }
  }

  // Capture that cannot be verified while the page itself works.
  void unverified(std::uint64_t t, const std::string& reason) {
    status("checking_product", "", reason);
    const std::uint64_t start = uncertain_since_.value_or(t);
    // A capture that worked before gets 30 s, one never confirmed 120 s, and the page must be 20 s
    // old besides. For a confirmed capture with doubt since 500 s and a page loaded at 515 s,
    // nothing happens at 530 s; the gap opens at 535 s.
    const std::uint64_t limit = (capture_confirmed_ ? 30 : 120) * kSecond;
    if (elapsed_ns(t, start) < limit || elapsed_ns(t, trouble_.page_loaded_at) < 20 * kSecond) {
      return;
    }
    (void)open_gap(utc_before(core_, elapsed_ns(t, start)), reason);
    // The gap is recorded even while the next reload is not yet due.
    if (trouble_.next_reload_at && t < *trouble_.next_reload_at) return;
    const std::uint64_t previous = trouble_.reload_attempts;
    if (trouble_.reload_attempts < std::numeric_limits<std::uint64_t>::max()) {
      ++trouble_.reload_attempts;
    }
    // The delay depends on the count before this attempt, and the time is set before navigating,
    // so a failed navigation waits just as long.
    trouble_.next_reload_at = add_ns(t, reload_delay_ns(previous));
    if (auto url = resolve::url::Url::parse(in_.live_url)) {
      // page_loaded_at moves on success alone; failed attempts still count towards the four after
      // which run asks for a new window.
      if (in_.window->navigate(url->serialize(), kReloadWait)) trouble_.page_loaded_at = t;
    }
    log("warning", "product_observer_reconnect", "[商品讲解] 商品采集未通过核验，正在独立恢复",
        reason);
  }

  void final_drain() {
    const std::uint64_t requested = in_.stop_requested_at->load();
    // Passed to the commit as the stop time; when none was recorded, the present moment stands in.
    const std::uint64_t cutoff = requested != 0 ? requested : now();
    std::optional<std::string> error;
    auto answer = evaluate_within(core_, in_.window, final_drain_script(), kFinalDrainWait);
    if (!answer) {
      error = answer.error().message;
    } else if (auto drain = read_drain(*answer); !drain) {
      error = "停止前商品批次不可读：" + drain.error().message;
    } else if (!resolve::url::Url::parse(in_.live_url)) {
      error = "抖音直播间地址无效";
    } else if (drain->version != kObserverVersion ||
               !same_room_path(in_.live_url, drain->room_path)) {
      error = "停止前商品页面发生变化";
    } else {
      std::lock_guard lock(core_.product_running.mutex);
      auto it = core_.product_running.value.find(in_.recording_id);
      // More lenient than cycle: a missing entry does not prevent the last commit, since the stop
      // may have removed it already. If another window owns the entry, the batch is left alone and
      // no gap is opened.
      const bool other_window =
          it != core_.product_running.value.end() && it->second.window_label != in_.window->label();
      if (!other_window) {
        auto committed = commit_and_report(core_, in_.room, in_.recording_id, in_.session_id,
                                           cache_, *drain, now(), cutoff, throttle_, true);
        if (!committed) error = committed.error().message;
      }
    }
    // The gap opened below starts at this moment, and finish closes it right after, so it stays as
    // a short marked interval.
    if (!error) return;
    const std::string text = "停止前最后一批商品未能确认保存，已有记录保留：" + *error;
    (void)open_gap(utc_now(), text);
    log("warning", "product_capture_gap", "[商品讲解] 停止前商品收尾未完成", text);
  }

  ObserverExit finish() {
    const bool stopped = cancelled();
    // An exit for a rebuild or a lost login without a stop skips this and leaves an open gap open.
    if (stopped) {
      final_drain();
      (void)close_gap(utc_now());
    }
    // Closed after the final drain, which still needs the page.
    in_.window->close();
    // On the other exits the entry stays in product_running for the code that receives the exit
    // value.
    if (exit_ == ObserverExit::ended) remove_own_entry();
    return exit_;
  }

  ObserverInputs in_;
  core::CoreState& core_;
  DeliveryCache cache_;
  TroubleState trouble_;
  ReportThrottle throttle_;
  std::optional<std::uint64_t> login_dialog_since_;
  std::optional<std::string> last_probe_id_;
  std::uint64_t stream_alive_at_ = 0;
  bool capture_confirmed_ = false;
  // Empty while products are being captured, otherwise the start of the present stretch without
  // capture.
  std::optional<std::uint64_t> not_capturing_since_;
  // Start of the present doubt, from which unverified counts its limit and dates the gap.
  std::optional<std::uint64_t> uncertain_since_;
  std::string probe_text_;
  std::optional<std::uint64_t> probe_text_logged_at_;
  std::string catalog_signature_;
  std::uint64_t catalog_written_at_ = 0;
  ObserverExit exit_ = ObserverExit::ended;
};

}  // namespace

ObserverTask spawn_observer_task(ObserverInputs inputs) {
  auto shared = std::make_shared<ObserverInputs>(std::move(inputs));
  // Each call hands run_product_observer a copy of the same inputs, so running the task does not
  // use them up.
  return [shared]() { return run_product_observer(*shared); };
}

ObserverExit run_product_observer(ObserverInputs inputs) {
  // Blocks the calling thread until the loop has ended.
  return Loop(std::move(inputs)).run();
}

}  // namespace plumacast::product::observer
