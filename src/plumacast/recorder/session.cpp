/*
 * Drives one recording from its first ffmpeg process to its end, one loop pass per process. A pass
 * supervises the process, closes and keeps or drops its part, settles why it ended, and then
 * either leaves the loop or finds a source and starts the next part. The stop cause in the shared
 * cells links this thread with whoever asks for a stop: it is read once per pass into exit_cause_
 * and cleared only when the next part runs. Douyin, TikTok and pasted direct streams have their
 * own rules along the way.
 */
#include "plumacast/recorder/session_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/live_page.hpp"
#include "plumacast/core/source_claims.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/recorder/part_end.hpp"
#include "plumacast/recorder/readers.hpp"
#include "plumacast/recorder/reconnect_wait.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/recorder/tiktok_recovery.hpp"
#include "plumacast/recorder/write_confirmation.hpp"
#include "plumacast/resolve/failure.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::recorder {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "head；detail" with the detail redacted, or the head alone: no empty
// separator at the end of an event.
std::string with_detail(std::string_view head, std::string_view detail) {
  const std::string redacted = os::redact_text(detail);
  if (base::text::trim(redacted).empty()) return std::string(head);
  return fmt::format("{}；{}", head, redacted);
}

// The pidfd the health monitor polls, duplicated so the session's own
// handle stays with the child.
void publish_process(core::ActiveTask& cells, const os::Child& child, const fs::path& output) {
  std::lock_guard lock(cells.process_mutex);
  cells.pid = static_cast<std::uint32_t>(child.pid());
  cells.output = output.string();
  // The copy is close-on-exec, so ffmpeg processes started later do not inherit it; without a
  // usable handle an empty one is published.
  const int fd = child.pidfd_fd_for_poll();
  cells.pidfd = fd >= 0 ? os::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) : os::Fd();
}

// Only the handle is dropped once the process has ended; the pid and the output path stay until
// publish_process writes those of the next part.
void forget_process(core::ActiveTask& cells) {
  std::lock_guard lock(cells.process_mutex);
  cells.pidfd = os::Fd();
}

}  // namespace

Session::Session(std::shared_ptr<core::CoreState> core, SessionStart s)
    : core_(std::move(core)), s_(std::move(s)), cells_(s_.cells) {
  // The first output is already recorded by the process handed in, so it opens the list.
  // start_next_part appends one path per later part, which is why keep_part_with_media can drop an
  // empty part from the back.
  parts_.push_back(s_.output.string());
  is_douyin_ = s_.resolved.platform == "douyin";
  is_direct_ = s_.resolved.platform == "direct";
  tiktok_ = load_tiktok_recovery(failure_registry(), s_.resolved.platform, s_.settings,
                                 s_.resolved.stream_url);
}

void Session::log(std::string_view level, std::string_view event, std::string_view message,
                  std::string_view details) {
  store::log_room_event(core_->store, level, event, s_.room, message, details);
}

void Session::update_summary(std::string_view status) {
  auto store = core_->store.lock();
  (void)store::update_recording_summary(*store, s_.recording_id, status, recordings_size(parts_),
                                        disconnect_count_, "待检测", parts_,
                                        os::redact_text(last_error_));
}

// Runs on the session's thread until a step says there is no next part. Each way out of the loop
// leads through discard_preopened and end, so a part opened ahead is not left running.
void Session::run() {
  for (;;) {
    // A cause set while the part was being replaced (or before the take-over)
    // reaches the process at once.
    if (cells_->stop_cause.load() != 0)
      (void)core::stop_recording_process_timed(cells_->stdin_holder);
    exit_ = supervise();
    cells_->process_exited = true;
    cells_->stop_phase = 2;
    forget_process(*cells_);
    // Closing comes before the media test, because the progress figures and files are complete
    // only after the readers have been joined. The result tells that test whether a lack of media
    // can be believed.
    const bool drained = close_part(exit_);
    const bool part_wrote = keep_part_with_media(drained);
    // A part with enough media gives the whole reconnect budget back, so the limit works on a run
    // of short parts rather than on the length of the recording.
    if (s_.progress->copy().media_time_us >= kBudgetRefillMedia.count()) budget_used_ = 0;
    // The health monitor may be working on this recording.
    for (;;) {
      std::uint8_t expected = 0;
      // The claim goes from 0 to 1 and is kept while the next part is prepared; start_next_part
      // sets it back to 0. Until it is won, the loop tries again every 100 ms.
      if (cells_->recovery_claim.compare_exchange_strong(expected, 1)) break;
      std::this_thread::sleep_for(100ms);
    }
    const bool forced = s_.progress->copy().forced;
    // Read after the claim is won, so a cause set by work that was still under way is seen here. A
    // forced end does not count as the process ending by itself.
    const bool by_itself = cells_->stop_cause.load() == 0 && !forced;
    std::string text = exit_text(
        exit_, s_.readers.tail ? s_.readers.tail->copy() : std::vector<std::string>{}, by_itself);
    if (forced) text = std::string(kForcedPrefix) + text;
    last_error_ = text;
    if (by_itself) take_space_cause(text);
    // Loaded again because take_space_cause may just have set a cause; a low-space end must not be
    // judged or counted as a dropped stream.
    if (cells_->stop_cause.load() == 0) {
      // Counted before the verdict is known: when the verdict is that the stream ended,
      // uncount_broadcast_end takes the drop back.
      if (part_wrote) count_drop();
      const UnaskedEnd verdict =
          judge_unasked_end({.part_wrote = part_wrote,
                             .wrote_media = wrote_media_,
                             .own_recovery = is_douyin_ || tiktok_.has_value(),
                             .automatic = s_.automatic,
                             .direct = is_direct_},
                            text);
      // A failed start keeps last_error_ for the end of the session, while an ended stream clears
      // it because that is a normal finish.
      if (verdict == UnaskedEnd::failed_start) break;
      if (verdict == UnaskedEnd::stream_ended) {
        uncount_broadcast_end();
        log("info", "stream_ended", "直播源已结束，录制完成", os::redact_text(text));
        last_error_.clear();
        break;
      }
    }
    // The order matters: dispatch settles the cause, recover finds the source and raises the part
    // number, and start_next_part uses both. The first one to answer false ends the recording.
    if (!dispatch() || !recover() || !start_next_part()) break;
  }
  discard_preopened();
  end();
}

WatchExit Session::supervise() {
  // Cleared for each process, since dispatch reads flags_.stable as a fact about the part that has
  // just ended.
  flags_ = {};
  if (is_douyin_ && s_.settings.auto_reconnect) {
    return confirm_write_progress(*core_, *cells_, s_.child, s_.output, *s_.progress,
                                  restarted_ ? kRestartedDouyinNoMediaLimit : kNoMediaLimit,
                                  s_.room, flags_, restarted_);
  }
  if (tiktok_) {
    return confirm_stable_tiktok(*core_, *cells_, s_.child, s_.output, *s_.progress, s_.room,
                                 flags_, restarted_, *tiktok_);
  }
  // A folder switch opens its part before this one is stopped: the watch
  // stops the process on the cause, after this pass.
  pre_tried_ = false;
  // Only this path opens a part ahead. Douyin with auto-reconnect and TikTok have returned above,
  // so their folder switch opens its part in start_next_part, after the old process has ended.
  WatchCompanion companion;
  companion.pass = [this] {
    if (pre_tried_ || cells_->stop_cause.load() != cause_of(core::StopCause::disk_switch)) return;
    // Set before the attempt, so a failed one is not repeated on each later pass of the watch.
    pre_tried_ = true;
    preopen_fallback_part();
  };
  return watch_ffmpeg_process(*core_, *cells_, s_.child, s_.output, *s_.progress, kNoMediaLimit,
                              companion);
}

fs::path Session::fallback_part_path(const model::Settings& settings, std::uint32_t n) const {
  // The fallback folder's layout, the parts numbered on from the old one.
  const fs::path folder =
      recorder::output_path(settings, s_.room, recorder::local_time(std::time(nullptr)))
          .parent_path();
  // Only the file name comes from the old output; its folder is left behind. The result is made
  // unique in the new folder.
  return recorder::unique_output_path(folder / recorder::next_part_path(s_.output, n).filename());
}

// Gives up quietly on any failure: pre_ then stays empty, and start_next_part opens the fallback
// part in the ordinary way after the old one has ended.
void Session::preopen_fallback_part() {
  const std::string fallback = std::string(base::text::trim(s_.settings.fallback_record_dir));
  if (fallback.empty() || core_->exiting.load()) return;
  // Works on a copy, because the old part is still recording under the session's settings;
  // switch_to_fallback_folder changes those later.
  model::Settings next = s_.settings;
  next.record_dir = fallback;
  // The part number is raised only in announce_reconnect, so the coming one is used here. With the
  // sequence at 2 this part is numbered 3, which is also what the sequence holds when the part is
  // taken over.
  const fs::path output = fallback_part_path(next, process_sequence_ + 1);
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) return;
  auto gated = recorder::gate_stream_url(s_.resolved.stream_url);
  if (!gated) return;
  auto built = recorder::part_arguments(s_.resolved.platform, *gated, output, next,
                                        core::part_referer(s_.room));
  if (!built) return;
  std::vector<std::string> args = std::move(built->args);
  if (!s_.hybrid_fragmented) strip_hybrid_fragmented(args);
  // A holder of its own: the shared one still has the input of the old process, which is needed to
  // stop it. start_next_part installs this input once the old process is gone.
  core::StdinHolder holder;
  const std::string spawned_at = base::timefmt::now_rfc3339();
  const std::uint64_t spawned_ns = core_monotonic_ns(*core_);
  auto child = recorder::launch_recording_process(s_.ffmpeg, args,
                                                  recorder::ffmpeg_proxy(built->proxy), holder);
  if (!child) return;
  pre_ = PreOpened{std::move(*child), output, spawned_at, spawned_ns, std::move(holder.fd)};
}

// Kills and reaps the process before removing its files, so it cannot write to them in between.
// These files are not in parts_ yet, so nothing else has to be undone.
void Session::discard_preopened() {
  if (!pre_) return;
  (void)pre_->child.kill_and_wait();
  for (const auto& f : recorder::list_recording_files(pre_->output)) {
    std::error_code ec;
    fs::remove(f, ec);
  }
  pre_.reset();
}

bool Session::close_part(const WatchExit& /*exit*/) {
  // The readers are joined first, then the timeline is finished, and only then are the last files
  // registered and the rows closed. A failure on the way clears parts_complete_ but does not stop
  // the closing.
  s_.readers.join_readers();
  auto synced = s_.readers.timeline.finish();
  const bool drained = synced.has_value();
  if (!synced) {
    parts_complete_ = false;
    log("error", "reader_drain_fail", "录制读取任务收尾失败，保留文件进入检测",
        synced.error().message);
  }
  cells_->readers_joined = true;
  const core::ProgressData d = s_.progress->copy();
  if (d.forced) {
    // Stops at the largest value instead of wrapping round to zero.
    if (forced_parts_ != std::numeric_limits<std::uint32_t>::max()) ++forced_parts_;
    log("warning", "record_stop_forced", "FFmpeg 未能正常退出，已回收进程；文件保留并进入检测",
        "停止超时或等待失败；不能仅凭停止请求认定 MP4 已完整收尾");
  }
  const auto& w = d.warnings;
  if (w.non_monotonic || w.timestamp_jumps || w.missing_timestamps || w.corrupt_packets) {
    log("warning", "media_timestamp_summary", "当前录制段出现时间戳或媒体包提示，文件仍需独立检测",
        fmt::format("非单调时间戳 {}；时间戳跳变 {}；缺失时间戳 {}；损坏包提示 {}", w.non_monotonic,
                    w.timestamp_jumps, w.missing_timestamps, w.corrupt_packets));
  }
  // Limited to the largest signed 64-bit value before it goes to the store.
  const std::uint64_t ended_ns =
      std::min<std::uint64_t>(core_monotonic_ns(*core_),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // A failed drain, or one without a state, registers the last files from an empty state instead
  // of leaving the step out.
  RegistrationState state = synced && *synced ? std::move(**synced) : RegistrationState{};
  auto reg = register_part_final(*core_, s_.context, *s_.progress, state, *s_.current, true);
  if (!reg) parts_complete_ = false;
  base::Status sealed = base::fail("");
  {
    // The scope gives the store lock back before log, which works on the store itself rather than
    // on the locked handle.
    auto store = core_->store.lock();
    sealed = store::close_process_parts(*store, s_.recording_id, s_.context.process_sequence,
                                        base::timefmt::now_rfc3339(), ended_ns);
  }
  if (!sealed) {
    parts_complete_ = false;
    log("error", "part_seal_fail", "录制分段收尾未能写入数据库，文件不会提前标记完成",
        sealed.error().message);
  }
  auto store = core_->store.lock();
  (void)store::locate_product_events(*store, s_.recording_id, std::nullopt);
  return drained;
}

// Every drop counts where it happens, whether a reconnect follows or the
// check after it finds the source gone. Douyin counts its own reconnects.
void Session::count_drop() {
  if (is_douyin_) return;
  ++disconnect_count_;
  // Marks the latest drop as open to being taken back. A later part with media settles it as a
  // real drop, and a broadcast found ended removes it from the count.
  drop_pending_ = true;
  if (!dropped_at_ns_) dropped_at_ns_ = core_monotonic_ns(*core_);
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    cells_->recording.disconnect_count = disconnect_count_;
  }
  update_summary("续录中");
}

void Session::uncount_broadcast_end() {
  // Guards the decrement: the flag is set only right after count_drop has added one, so the count
  // cannot fall below zero and one drop is not taken back twice. For Douyin, which count_drop
  // leaves out, this does nothing.
  if (!drop_pending_) return;
  drop_pending_ = false;
  --disconnect_count_;
  dropped_at_ns_.reset();
  std::lock_guard lock(core_->active_recordings.mutex);
  cells_->recording.disconnect_count = disconnect_count_;
}

// Far above any container header, far below a second of video.
constexpr std::uint64_t kHeaderOnlyBytes = 64 * 1024;

bool Session::keep_part_with_media(bool drained) {
  // Media counts as written when the progress confirms it, or when files exist and either the
  // readers did not drain or the size is above 65536 bytes. A drained part of 40000 bytes without
  // confirmation is removed; the same part with a failed drain is kept.
  const core::ProgressData d = s_.progress->copy();
  const std::vector<fs::path> files = recorder::list_recording_files(s_.output);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += recorder::recording_size(f.string());
  // Only a process whose readers saw everything can be known to have
  // written nothing; a header of a few bytes is all such a file holds.
  if (core::confirms_written_media(d) ||
      (!files.empty() && (!drained || bytes > kHeaderOnlyBytes))) {
    wrote_media_ = true;
    // A part recorded after the drop: it was one, not the broadcast's end.
    drop_pending_ = false;
    // The time from the drop to this part's start was not recorded.
    if (dropped_at_ns_ && s_.context.spawned_monotonic_ns > *dropped_at_ns_)
      lost_ns_ += s_.context.spawned_monotonic_ns - *dropped_at_ns_;
    // Cleared only by a part with media, so empty parts in between lengthen the gap: a drop at 100
    // s, an empty part started at 104 s and a recording one started at 109 s add 9 s of loss.
    dropped_at_ns_.reset();
    return true;
  }
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
  {
    // The rows go together with the files, so the store does not list parts that are no longer on
    // disk.
    auto store = core_->store.lock();
    (void)store::delete_process_parts(*store, s_.recording_id, s_.context.process_sequence);
  }
  // Douyin keeps the entry: its finishing counts connections without a file.
  if (!is_douyin_ && !parts_.empty()) parts_.pop_back();
  return false;
}

// A part that ended by itself on a full disk, or below the free-space line,
// is a low-space end, not a dropped stream: reconnecting into the same
// folder would only make empty parts.
void Session::take_space_cause(std::string_view text) {
  const fs::path folder = s_.output.parent_path();
  const core::SpaceVerdict verdict = core::space_verdict(core_->free_space, s_.settings, folder);
  const std::uint8_t cause = ended_part_cause(text, verdict);
  // Zero means the disk was not the reason, and the end stays an unasked one for run to judge.
  if (cause == 0) return;
  std::uint8_t none = 0;
  // Set only if there is still no cause: a stop that arrived meanwhile keeps its own cause, and no
  // disk event is logged.
  if (!cells_->stop_cause.compare_exchange_strong(none, cause)) return;
  cells_->stop_phase = cause == cause_of(core::StopCause::disk_switch) ? 4 : 1;
  store::log_room_event(
      core_->store, "warning",
      cause == cause_of(core::StopCause::disk_switch) ? "disk_switch" : "disk_stop", s_.room,
      cause == cause_of(core::StopCause::disk_switch) ? "磁盘达到安全线，准备切换备用目录"
                                                      : "磁盘达到安全线，准备安全停止",
      verdict.free ? "剩余 " + core::format_size(*verdict.free) : verdict.error);
}

bool Session::dispatch() {
  // One reading serves the whole pass. Later steps compare the cell with this value, or try to
  // swap it out, to notice a stop that came after it.
  exit_cause_ = cells_->stop_cause.load();
  stall_restart_ = false;
  // Causes 1, 3, 5 and 6 return false and end the recording, the same four that ends_recording
  // names. Cause 8 only rewrites the error text and goes on to look for a source.
  switch (exit_cause_) {
    case 8:
      last_error_ = "TK 视频帧连续90秒未推进，当前分段已收尾，准备重新核验直播源";
      log("warning", "tk_video_missing", last_error_,
          "音频写入不代表视频正常；未补造缺失画面，已有文件保留");
      break;
    case 1:
      log("info", "manual_stop", "录制进程及读取任务已退出，文件将进入校验",
          "具体来源见 stop_request 日志；不是直播检测下播，也不代表文件已通过校验");
      return false;
    case 3:
      low_space_stop_ = true;
      log("warning", "low_space_stop", "磁盘低于安全线，已安全停止录制", s_.settings.record_dir);
      return false;
    case 5:
      log("info", "health_stream_offline", "直播已结束，不执行卡死自动恢复",
          "录制文件将进入正常完整性检测");
      return false;
    case 6:
      duration_limit_stop_ = true;
      log("info", "duration_limit_stop", "已达到单场最长录制时长，正在安全收尾",
          fmt::format("单场上限 {} 秒", cells_->duration_limit_seconds.load()));
      return false;
    default:
      break;
  }
  if (exit_cause_ == 4) {
    stall_restart_ = true;
    // What a stalled part did not write since it last grew is lost too:
    // from the later of its last seen growth and the end of its media.
    std::uint64_t grew_s = 0;
    {
      std::lock_guard lock(cells_->health_mutex);
      grew_s = cells_->health.last_growth_at;
    }
    // Both times are brought to nanoseconds. A part started at 50 s with 30 s of media ends at 80
    // s, which is later than a growth last seen at 78 s, so the loss is counted from 80 s. An
    // earlier drop still open keeps its own time.
    const std::uint64_t media_end_ns =
        s_.context.spawned_monotonic_ns + s_.progress->copy().media_time_us * 1000;
    if (!dropped_at_ns_)
      dropped_at_ns_ = std::max<std::uint64_t>(grew_s * 1'000'000'000ull, media_end_ns);
  }
  // A folder switch is not a failure of the connection, so it leaves the TikTok failure record
  // alone.
  if (tiktok_ && exit_cause_ != 2) {
    note_tiktok_failure(failure_registry(), *tiktok_, flags_.stable, last_error_,
                        core_->clock->now());
    log("warning", "tk_connection_ended", "TK 连接已结束，准备按实际原因重新取源",
        tiktok_recovery_label(*tiktok_));
  }
  if (is_douyin_ && s_.settings.auto_reconnect) {
    // A folder switch skips the address memory and the failure limit as well, so running out of
    // space does not use up Douyin's recovery attempts.
    if (exit_cause_ == 2) return true;
    resolve::remember_stream_urls(douyin_memory_, flags_.stable, restarted_,
                                  s_.resolved.stream_url);
    // A setting of 0 is treated as 1. The count is compared after remember_stream_urls has taken
    // in the part that just ended.
    const std::uint32_t limit = std::max<std::uint32_t>(s_.settings.reconnect_max_attempts, 1);
    if (douyin_memory_.repeat_count >= limit) {
      give_up_ = true;
      last_error_ = with_detail(
          fmt::format("抖音连续恢复失败达到设置上限（{}次），录制已中断", limit), last_error_);
      log("warning", "douyin_reconnect_budget",
          "抖音本轮连续恢复失败达到上限，保留录像；自动任务将转回后台值守重试",
          fmt::format(
              "连续未稳定写入 {} 次；累计断线 {} 次；累计断线统计不扣减后续新故障的恢复额度",
              douyin_memory_.repeat_count, disconnect_count_));
      return false;
    }
  }
  // Other causes that got this far go straight to recovery; only cause 7 needs the cool-down
  // below.
  if (exit_cause_ != 7) return true;
  // Persistent timestamp faults: a fresh part after a cool-down, a few
  // times per session.
  if (!s_.settings.auto_reconnect) {
    // Both flags are set together here and at the two limits below: this recording gives up, and
    // the room is to be looked at again later.
    recheck_after_300_ = give_up_ = true;
    log("warning", "media_timestamp_recovery_disabled",
        "持续时间戳异常，已安全收尾；自动续录关闭，等待人工确认或后续值守", "自动任务冷却 300 秒");
    return false;
  }
  const std::uint64_t now = core_->schedule_now();
  std::uint64_t cooldown = 0;
  // Douyin's delay also depends on whether the last part was stable and on the configured
  // attempts, and its error text becomes last_error_. The other platforms use a history kept
  // separately in timestamps_.
  if (is_douyin_) {
    auto delay = douyin_timestamp_recovery_delay(
        douyin_timestamps_, now, flags_.stable,
        static_cast<std::uint32_t>(s_.settings.reconnect_max_attempts));
    if (!delay) {
      recheck_after_300_ = give_up_ = true;
      last_error_ = delay.error().message;
      log("warning", "douyin_timestamp_recovery_limit", last_error_,
          "已保存片段继续校验；全天任务继续值守，手动任务提示中断");
      return false;
    }
    cooldown = *delay;
  } else {
    auto delay = timestamp_recovery_delay(timestamps_, now);
    if (!delay) {
      recheck_after_300_ = give_up_ = true;
      log("warning", "media_timestamp_recovery_limit",
          "时间戳异常恢复已达本场上限，保留录像并冷却重试", "每场最多 3 次；自动任务冷却 300 秒");
      return false;
    }
    cooldown = *delay;
  }
  cells_->stop_phase = 3;
  if (is_douyin_ && cooldown > 0) {
    {
      auto store = core_->store.lock();
      (void)store::set_room_status(*store, s_.room.id, "续录冷却中",
                                   "正在等待重连，当前没有写入新录像");
    }
    log("warning", "douyin_timestamp_cooldown",
        fmt::format("抖音异常恢复冷却{}秒后继续续录", cooldown),
        "同一任务内等待；稳定写入30秒后重置连续异常次数；15分钟内最多启动6次时间戳恢复");
  }
  log("warning", "media_timestamp_recovery",
      "持续时间戳异常，旧录制段已收尾，准备重新解析并独立续录",
      fmt::format("恢复冷却 {} 秒；不向旧 MP4 硬续写，不保证修复源流口型偏差", cooldown));
  for (std::uint64_t i = 0; i < cooldown; ++i) {
    // Compared with exit_cause_ rather than with zero, because the cause being handled stays in
    // the cell until the next part has started.
    if (cells_->stop_cause.load() != exit_cause_ || core_->exiting.load()) break;
    core_->clock->sleep_until({}, core_->clock->now() + 1s);
  }
  // Asked once more after the loop: a cool-down of zero skips the loop, and a stop may arrive
  // during the last tick.
  if (cells_->stop_cause.load() != exit_cause_ || core_->exiting.load()) {
    note_stop_flags();
    return false;
  }
  return true;
}

bool Session::recover() {
  // The process behind this input has ended. Clearing the holder keeps a stop sent between two
  // parts from being written to it.
  cells_->stdin_holder.clear();
  cells_->stop_phase = exit_cause_ == 2 ? 4 : 3;
  if (core_->exiting.load()) return false;
  if (exit_cause_ == 2) {
    // A folder switch goes on even with auto-reconnect off, since the source did not drop, and it
    // keeps the stream already resolved. The notice is sent after the switch so that it names the
    // new folder.
    if (!switch_to_fallback_folder()) return false;
    notify::spawn_notify(
        core_, s_.room, "fail", "磁盘不足，已切换备用目录",
        fmt::format("{} 的录制已切换到备用目录 {} 继续", s_.room.name, s_.settings.record_dir));
  } else if (!s_.settings.auto_reconnect) {
    return false;
  } else if (tiktok_) {
    if (!tiktok_round()) return false;
  } else if (!resolve_again()) {
    return false;
  }
  // Comes before the new part because it raises process_sequence_, from which the file name and
  // the part's context are made. It can also refuse when the budget is spent.
  if (!announce_reconnect()) return false;
  update_summary(stall_restart_ ? "自动恢复中" : "续录中");
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    cells_->recording.disconnect_count = disconnect_count_;
  }
  return wait_before_next_part();
}

bool Session::switch_to_fallback_folder() {
  const std::string fallback = std::string(base::text::trim(s_.settings.fallback_record_dir));
  if (fallback.empty()) {
    low_space_stop_ = true;
    last_error_ = "备用录制目录未设置";
    return false;
  }
  // The session's own settings change, so later parts and space checks use the new folder as well.
  s_.settings.record_dir = fallback;
  return true;
}

// The stream is resolved anew until an answer can be recorded, the room is
// known offline, the plan's resolves are spent or a stop is wanted.
bool Session::resolve_again() {
  // A resolution handed over by the monitor takes the place of the first resolve, but it is still
  // judged and uses up one attempt.
  std::optional<model::ResolveResult> pending = take_pending_resolution();
  const ReconnectPlan plan = reconnect_plan(s_.settings, s_.resolved.platform, is_douyin_,
                                            budget_used_, douyin_memory_.repeat_count);
  update_summary("续录中");
  log("warning", "reconnect_resolve_start",
      "直播流已中断，正在重新获取有效地址；检测失败不按下播处理", "旧录制进程及读取任务已完成收尾");
  // Douyin waits before its first resolve and the others only between resolves. With 3 attempts
  // that makes up to 3 waits for Douyin and 2 for the rest.
  if (is_douyin_ && !stop_aware_delay(*core_, *cells_, plan.delay_seconds)) {
    note_stop_flags();
    return false;
  }
  std::string failure = "直播状态暂时无法确认，等待重新检测";
  std::uint32_t offline = 0;
  for (std::uint32_t attempt = 1; attempt <= plan.attempts; ++attempt) {
    if (stop_test()) {
      note_stop_flags();
      return false;
    }
    ReconnectResolve r = next_resolve(pending);
    // Tested on both sides of the resolve: a stop that lands while an answer comes in wins over
    // the answer.
    if (r.stopped || stop_test()) {
      note_stop_flags();
      return false;
    }
    switch (judge_answer(r, plan.offline_needed, offline, failure)) {
      case Answer::found:
        s_.resolved = std::move(*r.result);
        return true;
      case Answer::ended:
        // The drop counted when the part ended was the broadcast finishing, so it leaves the
        // count. Giving up below keeps it, because the state of the source is still unknown.
        uncount_broadcast_end();
        return false;
      case Answer::again:
        break;
    }
    if (attempt < plan.attempts && !stop_aware_delay(*core_, *cells_, plan.delay_seconds)) {
      note_stop_flags();
      return false;
    }
  }
  last_error_ = failure;
  give_up_ = true;
  log("warning", "reconnect_resolve_pending",
      "当前续录检测次数已用完，保留已录文件；自动录制任务将继续值守重试", os::redact_text(failure));
  return false;
}

// A stall restart may carry the health monitor's fresh resolution.
std::optional<model::ResolveResult> Session::take_pending_resolution() {
  std::optional<model::ResolveResult> pending;
  if (exit_cause_ == 4) {
    std::lock_guard lock(cells_->pending_mutex);
    pending = std::move(cells_->pending_resolution);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly while the
    // lock is held.
    cells_->pending_resolution.reset();
    // Douyin resolves anew: its addresses must pass the resume check.
    if (is_douyin_) pending.reset();
  }
  return pending;
}

// The pending resolution once, then the platform's wait and a resolve;
// stopped when the wait was ended by a stop.
ReconnectResolve Session::next_resolve(std::optional<model::ResolveResult>& pending) {
  ReconnectResolve r;
  if (pending) {
    r.result = std::move(pending);
    // Without this the moved-from optional would still test true, and the next attempt would take
    // an empty answer instead of resolving.
    pending.reset();
    return r;
  }
  if (!recorder::wait_before_reconnect(*core_, s_.room.platform, s_.room.id, [this] {
        return recording_being_stopped(*core_, *cells_);
      })) {
    r.stopped = true;
    return r;
  }
  return douyin_reconnect_source(core_, cells_, s_.room, s_.settings,
                                 is_douyin_ ? &douyin_memory_ : nullptr);
}

// Only offline answers in a row count towards the offline end.
Session::Answer Session::judge_answer(ReconnectResolve& r, std::uint32_t offline_needed,
                                      std::uint32_t& offline, std::string& failure) {
  // The order of the tests matters: the header-only and silent answers are also not live, so they
  // must be picked out before the plain offline test. The text left in failure is what
  // resolve_again reports when its attempts run out.
  if (!r.result) {
    failure = r.error;
    offline = 0;
  } else if (r.result->live && !r.result->stream_url.empty() && !r.result->needs_verification) {
    return Answer::found;
  } else if (!r.result->live && r.result->stream_header_only && is_direct_ && wrote_media_) {
    // After media, a header alone is the server saying it has nothing
    // more: the broadcast ended, as a 404 says.
    log("info", "stream_ended", "直播源已结束，录制完成", os::redact_text(r.result->message));
    last_error_.clear();
    return Answer::ended;
  } else if (!r.result->live && r.result->stream_silent) {
    // A pasted stream that answered nothing in time is no offline answer.
    offline = 0;
    failure = r.result->message;
  } else if (!r.result->live && !r.result->needs_verification) {
    // With two needed, two offline answers in a row end the recording. Offline, error, offline
    // counts 1, 0, 1 and does not.
    if (++offline >= offline_needed) {
      // The room went offline. A pasted stream's server said it is
      // gone: the broadcast ended, which is no error of the recording.
      if (is_direct_) {
        log("info", "stream_ended", "直播源已结束，录制完成", os::redact_text(r.result->message));
        last_error_.clear();
      }
      return Answer::ended;
    }
    failure = "首次检测下播，等待再次确认";
  } else {
    // Reached by a live answer without an address and by one that needs verification; neither says
    // the broadcast is over.
    offline = 0;
    failure = r.result->message.empty() ? "暂未取得可录制直播流" : r.result->message;
  }
  return Answer::again;
}

// Counts the reconnect and says which kind it is; false when the plain
// reconnect's budget is spent.
bool Session::announce_reconnect() {
  if (is_douyin_) {
    // Douyin drops are counted here because count_drop leaves them out; a stall restart adds a
    // part but no drop. For the other platforms the count was already raised when the part ended.
    if (!stall_restart_) ++disconnect_count_;
    ++process_sequence_;
    log("warning", "douyin_reconnect_prepare", "抖音连接已中断，准备重新连接；尚未确认恢复写入",
        with_detail(fmt::format("累计断线 {} 次；连续恢复失败 {} 次；{}", disconnect_count_,
                                douyin_memory_.repeat_count, resolve::media_line_text(s_.resolved)),
                    last_error_.empty() ? "" : "最近错误：" + last_error_));
  } else if (stall_restart_) {
    ++process_sequence_;
    std::uint32_t count = 0;
    {
      std::lock_guard lock(cells_->health_mutex);
      count = cells_->health.stall_recovery_count;
    }
    log("warning", "stall_recovery", "录制卡死，正在创建新的续录分段",
        with_detail(fmt::format("第 {} 次卡死恢复", count), last_error_));
  } else if (exit_cause_ == 2) {
    // A folder switch is no drop: it spends no reconnect and counts none.
    ++process_sequence_;
    log("warning", "directory_switch", "磁盘不足，正在切换到备用目录续录",
        with_detail(fmt::format("新目录：{}", s_.settings.record_dir), last_error_));
  } else {
    // Tested before it is spent: with a maximum of 3, reconnects go through at 0, 1 and 2 used and
    // are refused at 3, unless run has reset the budget after a long enough part. TikTok is
    // exempt, as it limits attempts within its own round.
    if (!tiktok_ && budget_used_ >= s_.settings.reconnect_max_attempts) {
      give_up_ = true;
      return false;
    }
    ++budget_used_;
    ++process_sequence_;
    log("warning", "stream_disconnect",
        tiktok_ ? "TK 正在建立续录连接，等待有效媒体写入确认" : "检测到直播流断线，正在自动续录",
        with_detail(fmt::format("第 {} 次", disconnect_count_), last_error_));
  }
  return true;
}

// The reconnect delay before the new part; Douyin waited before it resolved,
// and a folder switch has no source to wait for.
bool Session::wait_before_next_part() {
  const bool waited = is_douyin_ || exit_cause_ == 2 ||
                      stop_aware_delay(*core_, *cells_, s_.settings.reconnect_delay_seconds);
  if (!waited || stop_test()) {
    // The delay only tells that a stop came, so the cause is read to choose the flag for the end;
    // whatever is neither 6 nor 3 is logged as a stop by the user.
    const std::uint8_t c = cells_->stop_cause.load();
    if (c == 6) {
      duration_limit_stop_ = true;
    } else if (c == 3) {
      low_space_stop_ = true;
    } else {
      log("info", "manual_stop", "用户在续录等待期间停止了任务", "");
    }
    return false;
  }
  return true;
}

bool Session::tiktok_round() {
  // Each round gets the whole budget.
  tiktok_->attempts_used = 0;
  update_summary("续录中");
  log("warning", "tk_reconnect_prepare", "TK 正在等待后重新获取直播源，尚未确认恢复",
      tiktok_recovery_label(*tiktok_));
  TikTokRound round = run_tiktok_round(core_, cells_, s_.room, s_.settings, *tiktok_);
  switch (round.end) {
    // Success replaces the stream for the next part. The other ends return false, and only giving
    // up goes on to the shared error text and event below.
    case TikTokRoundEnd::success:
      s_.resolved = std::move(*round.result);
      return true;
    case TikTokRoundEnd::offline:
      return false;
    case TikTokRoundEnd::stopped:
      note_stop_flags();
      return false;
    case TikTokRoundEnd::give_up:
      break;
  }
  last_error_ = round.failure;
  give_up_ = true;
  log("warning", "tk_reconnect_pending", "TK 本轮恢复未成功，已录内容保留；自动任务稍后继续值守",
      tiktok_recovery_label(*tiktok_));
  return false;
}

bool Session::start_next_part() {
  // A part opened ahead of the switch is taken over while it still runs;
  // one that already ended (a source that takes one connection) is
  // replaced by a part opened now.
  if (pre_ && (exit_cause_ != 2 || pre_->child.try_wait())) discard_preopened();
  // Taken out of pre_, so the discard at the end of run does not kill a part that has become the
  // current one.
  std::optional<PreOpened> pre = std::exchange(pre_, std::nullopt);
  fs::path output;
  if (pre) {
    output = pre->output;
  } else if (exit_cause_ == 2) {
    // Uses the number already raised by announce_reconnect, the same one preopen_fallback_part
    // reached by adding one.
    output = fallback_part_path(s_.settings, process_sequence_);
  } else {
    output = recorder::next_part_path(s_.output, process_sequence_);
  }
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) {
    last_error_ = "无法创建录制目录：" + ec.message();
    give_up_ = true;
    return false;
  }
  // A reconnect check's kept connection is read once, by this process.
  const std::string handed = std::exchange(s_.resolved.handed_stream_url, std::string());
  auto gated = recorder::gate_stream_url(handed.empty() ? s_.resolved.stream_url : handed);
  if (!gated) {
    last_error_ = gated.error().message;
    give_up_ = true;
    return false;
  }
  // A later part takes the same platform options as the first.
  auto built = recorder::part_arguments(s_.resolved.platform, *gated, output, s_.settings,
                                        core::part_referer(s_.room));
  if (!built) {
    last_error_ = built.error().message;
    give_up_ = true;
    return false;
  }
  std::vector<std::string> args = std::move(built->args);
  if (!s_.hybrid_fragmented) strip_hybrid_fragmented(args);
  // Claimed ahead of the launch below, so no new process is started on a stream that another room
  // holds.
  if (is_douyin_ && !claim_douyin_sources()) return false;
  // A reconnect check's kept connection is read at a loopback address,
  // never through the proxy or the guard: the kept connection already was.
  base::Result<FfmpegProxy> proxy = FfmpegProxy{};
  if (handed.empty()) proxy = recorder::stream_ffmpeg_proxy(s_.resolved.platform, built->proxy);
  if (!proxy) {
    last_error_ = proxy.error().message;
    give_up_ = true;
    return false;
  }
  PartContext ctx;
  ctx.recording_id = s_.recording_id;
  ctx.output = output;
  ctx.segmented = s_.settings.segment_enabled;
  // A part opened ahead keeps its real start time, not the time of the takeover, since its media
  // began then.
  ctx.spawned_at = pre ? pre->spawned_at : base::timefmt::now_rfc3339();
  ctx.spawned_monotonic_ns = pre ? pre->spawned_ns : core_monotonic_ns(*core_);
  ctx.reason = exit_cause_ == 4   ? "stall_recovery"
               : exit_cause_ == 2 ? "directory_switch"
                                  : "reconnect";
  ctx.process_sequence = process_sequence_;
  ctx.disconnect_index = disconnect_count_;
  {
    std::lock_guard lock(cells_->health_mutex);
    ctx.recovery_index = cells_->health.stall_recovery_count;
  }
  // Measured before the new path joins parts_, so it covers the earlier parts only.
  ctx.earlier_bytes = recordings_size(parts_);
  if (pre) {
    // The shared holder gets the input only now, after the old process has ended; from here on a
    // stop reaches the new one.
    cells_->stdin_holder.install(std::move(pre->input));
    s_.child = std::move(pre->child);
  } else {
    auto child = recorder::launch_recording_process(s_.ffmpeg, args, *proxy, cells_->stdin_holder);
    if (!child) {
      last_error_ = child.error().message;
      give_up_ = true;
      return false;
    }
    s_.child = std::move(*child);
  }
  restarted_ = true;
  s_.output = output;
  parts_.push_back(output.string());
  s_.context = ctx;
  // A fresh progress object per part keeps the old figures out of the new part's media test. It is
  // handed to the cells under their lock, so others switch to it as a whole.
  s_.progress = core::new_progress_state(s_.resolved.platform, s_.settings.record_format,
                                         core_->clock->now());
  cells_->process_exited = false;
  cells_->readers_joined = false;
  cells_->stop_phase = 3;
  {
    std::lock_guard lock(cells_->progress_mutex);
    cells_->progress = s_.progress;
  }
  s_.current = cells_->current_file;
  s_.readers = spawn_process_readers(core_, std::move(s_.child.stdout_pipe()),
                                     std::move(s_.child.stderr_pipe()), cells_, s_.progress, ctx,
                                     s_.current, cells_->recorded_us.load());
  publish_process(*cells_, s_.child, output);
  {
    // Both locks are held, so the path and size taken as the baseline belong to the same moment.
    std::lock_guard hl(cells_->health_mutex);
    std::lock_guard fl(s_.current->mutex);
    auto& h = cells_->health;
    h.file_key = s_.current->path;
    h.size_known = s_.current->exists;
    h.last_size = s_.current->size;
    // The growth time starts again here; otherwise the time spent reconnecting would look like a
    // stall of the new part.
    h.started_at = h.last_growth_at = core_->schedule_now();
    h.no_growth_checks = 0;
    h.suspected_reported = h.confirmed_reported = false;
    h.state = h.recovering ? 4 : 0;
  }
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    // The entry is changed only while it is still this recording's own; another recording now
    // active for the room is left untouched.
    auto it = core_->active_recordings.value.find(s_.room.id);
    if (it != core_->active_recordings.value.end() && it->second == cells_) {
      // A stop hold waits for the live session this part records, and the
      // live-audio window opens its page.
      cells_->live_session_id = s_.resolved.live_session_id;
      cells_->page_url = core::live_page_address(s_.room, s_.resolved);
      auto& r = cells_->recording;
      r.output = output.string();
      r.pid = static_cast<std::uint32_t>(s_.child.pid());
      r.disconnect_count = disconnect_count_;
      r.size_bytes = ctx.earlier_bytes;
    }
  }
  {
    auto store = core_->store.lock();
    (void)store::set_room_status(
        *store, s_.room.id, is_douyin_ ? "续录连接中" : (stall_restart_ ? "自动恢复中" : "录制中"),
        "");
  }
  // Released after the health figures, progress and process describe the new part, so whoever
  // takes the claim next does not act on the old one.
  cells_->recovery_claim = 0;
  // Clears only the cause that was handled. If the part ended on 7 and a stop stored 1 meanwhile,
  // the swap fails, 1 stays in place and the new process is told to stop at once; the next pass of
  // run then closes it normally.
  std::uint8_t expected = exit_cause_;
  if (!cells_->stop_cause.compare_exchange_strong(expected, 0)) {
    cells_->stop_phase = 1;
    (void)core::stop_recording_process_timed(cells_->stdin_holder);
  }
  return true;
}

// A Douyin continuation may have reached a stream that another room
// records (the same streamer under a second address): its keys join the
// recording's claims, or the recording ends without touching the other.
bool Session::claim_douyin_sources() {
  std::vector<std::string> keys = s_.claimed_sources;
  // The new keys are added to those already claimed, without duplicates, and asked for as one set
  // under the claims lock.
  for (auto& key : resolve::identity_keys_for_result(s_.room, s_.resolved)) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  std::optional<std::string> holder;
  {
    std::lock_guard lock(core_->source_claims.mutex);
    holder = core::claim_live_sources(core_->source_claims.value, keys, s_.claim_owner, s_.room.id);
  }
  if (!holder) {
    // Kept only when there is no other holder, so after a conflict the session still lists just
    // the sources it had claimed before.
    s_.claimed_sources = std::move(keys);
    return true;
  }
  last_error_ = "抖音续录候选已由另一个录制任务占用，已阻止重复录制";
  give_up_ = true;
  log("warning", "douyin_reconnect_duplicate", last_error_, "原有文件保留，不停止其他任务");
  return false;
}

void run_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start) {
  // Must come before start is moved into the session, because it reads the child, the cells and
  // the output from it.
  publish_process(*start.cells, start.child, start.output);
  auto session = std::make_shared<Session>(std::move(core), std::move(start));
  session->run();
}

void spawn_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start) {
  // The start data sits behind a shared pointer because captures are constant inside the task; the
  // pointed-to object can still be moved into the session. It is used up by the one run of the
  // task.
  auto shared = std::make_shared<SessionStart>(std::move(start));
  core::background_tasks().spawn("recording-session",
                                 [core = std::move(core), shared](std::stop_token) {
                                   run_recording_session(core, std::move(*shared));
                                 });
}

}  // namespace plumacast::recorder
