#include "plumacast/recorder/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/audio_slot.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/finish_queue.hpp"
#include "plumacast/core/live_page.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/core/source_claims.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/recorder/exit_reason.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/recorder/product_end.hpp"
#include "plumacast/recorder/readers.hpp"
#include "plumacast/recorder/reconnect_wait.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/recorder/restart.hpp"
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

constexpr std::string_view kForcedPrefix = "存在强制停止的录制段，文件需独立检测；";

std::uint8_t cause_of(core::StopCause c) {
  return static_cast<std::uint8_t>(c);
}

bool ends_recording(std::uint8_t cause) {
  return cause == 1 || cause == 3 || cause == 5 || cause == 6;
}

bool is_mp4(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".mp4";
}

// The process is known dead once its exit was collected; a kill is then a
// no-op. The wait after a kill is bounded: a process that does not go away
// within it counts as gone.
std::optional<os::ExitStatus> kill_and_reap(os::Child& child, os::Clock& /*clock*/) {
  child.kill();
  if (auto st = child.wait_for(kKillWait)) return st;
  return child.status();
}

// The pidfd the health monitor polls, duplicated so the session's own
// handle stays with the child.
void publish_process(core::ActiveTask& cells, const os::Child& child, const fs::path& output) {
  std::lock_guard lock(cells.process_mutex);
  cells.pid = static_cast<std::uint32_t>(child.pid());
  cells.output = output.string();
  const int fd = child.pidfd_fd_for_poll();
  cells.pidfd = fd >= 0 ? os::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) : os::Fd();
}

void forget_process(core::ActiveTask& cells) {
  std::lock_guard lock(cells.process_mutex);
  cells.pidfd = os::Fd();
}

std::uint64_t total_size(const std::vector<std::string>& paths) {
  std::uint64_t sum = 0;
  for (const auto& p : paths) sum += recorder::recording_size(p);
  return sum;
}

}  // namespace

std::chrono::seconds stop_wait_limit(const fs::path& output, std::uint64_t bytes_written) {
  if (!is_mp4(output)) return 12s;
  const std::uint64_t extra = std::min<std::uint64_t>(bytes_written / (16ull << 20), 1755);
  return std::chrono::seconds(45 + extra);
}

WatchExit watch_ffmpeg_process(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                               const fs::path& output, core::ProgressState& progress,
                               std::chrono::seconds no_media_limit,
                               const WatchCompanion& companion) {
  os::Clock& clock = *core.clock;
  const auto began = clock.now();
  bool progress_seen = false;
  bool stopping = false;
  os::SteadyTime stop_start{};
  os::SteadyTime active_at{};
  std::pair<std::uint64_t, std::uint64_t> last_activity;  // written size, media time
  int interrupts = 0;
  for (;;) {
    if (auto st = child.try_wait()) return {*st, ""};
    if (companion.pass) companion.pass();
    std::uint8_t cause = cells.stop_cause.load();
    if (cause == 0 && cells.stop_phase.load() == 0) {
      bool flagged = false;
      {
        std::lock_guard lock(progress.mutex);
        auto& d = progress.data;
        if (d.storm.mode != 2) {
          flagged = d.storm.sustained;
          d.storm.sustained = false;
          if (flagged) d.storm.mode = 1;
        } else {
          flagged = d.warnings.burst;
          d.warnings.burst = false;
        }
      }
      std::uint8_t expected = 0;
      if (flagged && cells.stop_cause.compare_exchange_strong(
                         expected, cause_of(core::StopCause::timestamp_fault))) {
        cells.stop_phase = 1;
      }
    }
    if (cells.stop_cause.load() == 0 &&
        recorder::stall_deadline_passed(progress, cells.stop_cause, cells.stop_phase,
                                        clock.now())) {
      cells.stop_phase = 1;
    }
    cause = cells.stop_cause.load();
    if (cause != 0) {
      const core::ProgressData d = progress.copy();
      const auto activity = std::make_pair(d.written_size, d.media_time_us);
      if (!stopping) {
        stopping = true;
        stop_start = clock.now();
        last_activity = activity;
        active_at = stop_start;
        interrupts = 0;
        cells.stop_phase = 2;
        (void)core::stop_recording_process_timed(cells.stdin_holder);
      } else if (activity != last_activity) {
        last_activity = activity;
        active_at = clock.now();
      }
      // The wait that grows with the file is for a process still writing;
      // one whose output stands still gets the interrupts, then the kill.
      const auto idle = clock.now() - active_at;
      if (interrupts < 2 &&
          idle >= (interrupts == 0 ? kFirstInterruptAfter : kSecondInterruptAfter)) {
        child.interrupt();
        ++interrupts;
      }
      const auto limit = stop_wait_limit(output, d.bytes_written);
      if (clock.now() - stop_start >= limit || idle >= kIdleKillAfter) {
        {
          std::lock_guard lock(progress.mutex);
          progress.data.forced = true;
        }
        auto st = kill_and_reap(child, clock);
        return {st, st ? "" : "FFmpeg 进程未能回收"};
      }
    } else {
      stopping = false;
      if (core::confirms_written_media(progress.copy())) progress_seen = true;
      if (progress_seen &&
          (companion.written_confirmed == nullptr || *companion.written_confirmed)) {
        std::uint8_t expected = 3;
        cells.stop_phase.compare_exchange_strong(expected, 0);
      }
      if (!progress_seen && clock.now() - began >= no_media_limit) {
        {
          std::lock_guard lock(progress.mutex);
          progress.data.forced = true;
        }
        auto st = kill_and_reap(child, clock);
        (void)st;
        return {std::nullopt,
                fmt::format("直播连接超时，{} 秒内未写入有效录像数据", no_media_limit.count())};
      }
    }
    // The stop test must be answered within the pass even under a fake
    // clock, so the pass waits on the child's end in real time too.
    (void)child.wait_for(kWatchPass);
  }
}

std::string exit_text(const WatchExit& exit, const std::vector<std::string>& log_tail,
                      bool ended_by_itself) {
  if (!exit.status) return exit.error;
  const int code = exit.status->code_or_signal();
  if (code == 0) {
    if (!ended_by_itself || log_tail.empty()) return "";
    return recorder::ffmpeg_exit_reason({log_tail.back()});
  }
  std::vector<std::string> last(log_tail.end() - std::min<std::size_t>(3, log_tail.size()),
                                log_tail.end());
  std::string raw;
  for (const auto& l : last) {
    if (!raw.empty()) raw += " | ";
    raw += l;
  }
  // The MP3 encoder's own failures have sentences of their own.
  if (std::string mp3 = classify_mp3_ffmpeg_error(raw); mp3 != raw) return mp3;
  if (last.empty()) return fmt::format("FFmpeg 退出码 {}", code);
  return recorder::ffmpeg_exit_reason(last);
}

bool exit_says_disk_full(std::string_view text) {
  const std::string lower = resolve::text::ascii_lower(text);
  for (std::string_view sign : {"no space left on device", "disk quota exceeded", "enospc"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::uint8_t ended_part_cause(std::string_view exit_text, const core::SpaceVerdict& verdict) {
  if (!exit_says_disk_full(exit_text) && verdict.action == core::SpaceAction::enough) return 0;
  return verdict.fallback_usable ? cause_of(core::StopCause::disk_switch)
                                 : cause_of(core::StopCause::low_space);
}

bool recording_being_stopped(const core::CoreState& core, const core::ActiveTask& cells) {
  const std::uint8_t c = cells.stop_cause.load();
  return ends_recording(c) || core.exiting.load();
}

bool stop_aware_delay(core::CoreState& core, const core::ActiveTask& cells, std::uint64_t seconds) {
  os::Clock& clock = *core.clock;
  const auto deadline = clock.now() + std::chrono::seconds(seconds);
  while (clock.now() < deadline) {
    if (recording_being_stopped(core, cells)) return false;
    const auto left = deadline - clock.now();
    clock.sleep_until({}, clock.now() + std::min<os::Duration>(left, 100ms));
  }
  return !recording_being_stopped(core, cells);
}

ReconnectResolve resolve_unless(const std::shared_ptr<core::CoreState>& core,
                                const model::Room& room, const model::Settings& settings,
                                const std::function<bool()>& stopped) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<base::Result<model::ResolveResult>> answer;
  };
  auto shared = std::make_shared<Shared>();
  auto stop = std::make_shared<std::stop_source>();
  // The loser of the race is the resolve: it gets the stop request and ends
  // on its own task, holding its own copies.
  core::background_tasks().spawn(
      "reconnect-resolve", [core, room, settings, shared, stop](std::stop_token task_stop) {
        std::stop_callback forward(task_stop, [stop] { stop->request_stop(); });
        auto r = core::resolve_live_in_slot(*core, *core->app, room, settings, stop->get_token());
        std::lock_guard lock(shared->mutex);
        shared->answer = std::move(r);
        shared->cv.notify_all();
      });
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->answer) break;
    if (stopped()) {
      stop->request_stop();
      return {std::nullopt, "", true};
    }
    shared->cv.wait_for(lock, 100ms);
  }
  auto answer = std::move(*shared->answer);
  if (!answer) return {std::nullopt, answer.error().message, false};
  return {std::move(*answer), "", false};
}

ReconnectResolve resolve_for_reconnect(const std::shared_ptr<core::CoreState>& core,
                                       const std::shared_ptr<core::ActiveTask>& cells,
                                       const model::Room& room, const model::Settings& settings) {
  return resolve_unless(core, room, settings,
                        [&] { return recording_being_stopped(*core, *cells); });
}

ReconnectResolve douyin_reconnect_source(const std::shared_ptr<core::CoreState>& core,
                                         const std::shared_ptr<core::ActiveTask>& cells,
                                         const model::Room& room, const model::Settings& settings,
                                         const resolve::StreamUrlMemory* douyin_memory) {
  ReconnectResolve r = resolve_for_reconnect(core, cells, room, settings);
  if (r.stopped || !r.result || douyin_memory == nullptr) return r;
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(core->clock->system_now().time_since_epoch())
          .count();
  auto checked =
      resolve::check_douyin_resume_result(std::move(*r.result), *douyin_memory, now_unix);
  if (checked) return {std::move(*checked), "", false};
  store::log_room_event(core->store, "warning", "douyin_reconnect_source_retry", room,
                        "抖音重连暂未取得可用直播源，等待重试",
                        os::redact_text(checked.error().message));
  return {std::nullopt, checked.error().message, false};
}

std::string final_status_word(const FinalWordInput& in) {
  if (in.usable && in.clean_end) {
    if (in.forced_parts != 0) return "部分完成";
    // A full disk is why the recording ended; what the checks doubt of its
    // files is in the integrity summary beside it.
    if (in.low_space_stop) return "空间不足已停止";
    if (in.integrity_summary.find("时间轴待确认") != std::string::npos) return "部分完成";
    if (in.integrity_summary.find("兼容转换未完成") != std::string::npos) return "部分完成";
    if (in.duration_limit_stop) return "达到时长上限";
    if (in.give_up) return "部分完成";
    return "完成";
  }
  if (in.duration_limit_stop) return "文件异常";
  if (in.low_space_stop) return "失败";
  if (in.give_up) return "续录失败";
  return "文件异常";
}

EndReport end_report(const EndReportInput& in) {
  const std::string kept =
      fmt::format("{} 已保留{}个现有录像片段，文件大小{}，完整性：{}。{}", in.room_name,
                  in.final_files, in.size_text, in.integrity_summary, in.last_error);
  if (in.douyin && in.final_files > 0) {
    if (in.interrupted)
      return {"fail", "录制已中断，已有片段保留", kept, "warning", "douyin_record_partial"};
    if (in.final_word == "部分完成") {
      return {in.clean_end ? "complete" : "fail", "录像片段已保留，部分内容需确认", kept, "warning",
              "douyin_record_partial"};
    }
    if (!in.clean_end)
      return {"fail", "录像片段已保留，部分内容需确认", kept, "warning", "douyin_record_partial"};
  }
  if (in.clean_end) {
    std::string title = "录制已经完成";
    if (in.forced_parts != 0 || in.integrity_summary.find("时间轴待确认") != std::string::npos) {
      title = "录像已保存，部分内容需确认";
    } else if (in.duration_limit_stop) {
      title = "已达到单场录制时长上限";
    }
    return {"complete", title,
            fmt::format("{} 已保存{}，文件大小 {}，断线 {} 次，完整性：{}。", in.room_name,
                        in.duration_limit_stop ? "；本场已停止，确认下播后将重新布防" : "",
                        in.size_text, in.disconnect_count, in.integrity_summary),
            "info", "record_complete"};
  }
  return {"fail", "录制失败",
          fmt::format("{} 录制失败：{}", in.room_name,
                      in.last_error.empty() ? "没有生成有效文件" : in.last_error),
          "error", "record_fail"};
}

std::string douyin_interrupted_text(std::size_t final_files, std::uint64_t media_us,
                                    std::string_view last_error, bool automatic) {
  const std::uint64_t hours = media_us / 3'600'000'000ull;
  const std::uint64_t minutes = media_us / 60'000'000ull % 60;
  const std::uint64_t seconds = media_us / 1'000'000ull % 60;
  return fmt::format("录制已中断；已保留{}个现有片段，已写入媒体时长约{:02}:{:02}:{:02}；{}；{}",
                     final_files, hours, minutes, seconds,
                     last_error.empty() ? std::string_view("自动续录未能恢复有效写入") : last_error,
                     automatic ? "后台继续值守重试" : "本任务为手动模式，可点击开始录制重试");
}

namespace {

// The session's own state for its whole life, which may end on a finishing
// slot: a recording waiting for its finishing is an entry of the queue that
// holds the session, not a thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<core::CoreState> core, SessionStart s)
      : core_(std::move(core)), s_(std::move(s)), cells_(s_.cells) {
    parts_.push_back(s_.output.string());
    is_douyin_ = s_.resolved.platform == "douyin";
    is_direct_ = s_.resolved.platform == "direct";
    tiktok_ = load_tiktok_recovery(failure_registry(), s_.resolved.platform, s_.settings,
                                   s_.resolved.stream_url);
  }

  void run();

 private:
  void log(std::string_view level, std::string_view event, std::string_view message,
           std::string_view details) {
    store::log_room_event(core_->store, level, event, s_.room, message, details);
  }
  void update_summary(std::string_view status) {
    auto store = core_->store.lock();
    (void)store::update_recording_summary(*store, s_.recording_id, status, total_size(parts_),
                                          disconnect_count_, "待检测", parts_,
                                          os::redact_text(last_error_));
  }
  WatchExit supervise();
  // false when the readers could not be drained.
  bool close_part(const WatchExit& exit);
  // Deletes the files and rows of a part that wrote no media; whether the
  // part wrote media.
  bool keep_part_with_media(bool drained);
  void end_without_media(bool current);
  void take_space_cause(std::string_view text);
  // true: go on with a new part; false: end.
  bool dispatch();
  bool recover();
  bool tiktok_round();
  bool start_next_part();
  bool claim_douyin_sources();
  void end();
  // The rest of the end, with the finishing's answer.
  void complete(core::FinalizeOutcome fin);
  void move_to_auto_transfer(std::string& file);
  bool stop_test() const { return recording_being_stopped(*core_, *cells_); }
  void note_stop_flags() {
    const std::uint8_t c = cells_->stop_cause.load();
    if (c == 6) duration_limit_stop_ = true;
    if (c == 3) low_space_stop_ = true;
  }

  std::shared_ptr<core::CoreState> core_;
  SessionStart s_;
  std::shared_ptr<core::ActiveTask> cells_;
  std::vector<std::string> parts_;
  std::string last_error_;
  std::uint32_t disconnect_count_ = 0;
  // Reconnects since a part last recorded media for kBudgetRefillMedia:
  // the budget bounds futile attempts in a row, not a broadcast's drops.
  std::uint32_t budget_used_ = 0;
  std::uint32_t process_sequence_ = 0;
  std::uint32_t forced_parts_ = 0;
  TimestampLimiter timestamps_;
  DouyinTimestampLimiter douyin_timestamps_;
  std::uint8_t exit_cause_ = 0;
  bool parts_complete_ = true;
  bool low_space_stop_ = false;
  bool duration_limit_stop_ = false;
  bool give_up_ = false;
  bool recheck_after_300_ = false;
  bool stall_restart_ = false;
  bool is_douyin_ = false;
  bool is_direct_ = false;  // a pasted stream address
  resolve::StreamUrlMemory douyin_memory_;
  bool restarted_ = false;          // the current process is not the first
  bool restart_requested_ = false;  // the end starts the room's next recording
  bool wrote_media_ = false;        // some process of the recording wrote media
  std::uint32_t empty_in_row_ = 0;  // recordings of the room in a row without media
  WriteFlags flags_;                // of the current process
  std::optional<TikTokRecovery> tiktok_;
  WatchExit exit_;
  // The end latch of the recording's product loop, taken at the stop.
  std::shared_ptr<core::ProductLoopFinished> product_loop_finished_;
};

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
    const bool drained = close_part(exit_);
    const bool part_wrote = keep_part_with_media(drained);
    if (s_.progress->copy().media_time_us >= kBudgetRefillMedia.count()) budget_used_ = 0;
    // The health monitor may be working on this recording.
    for (;;) {
      std::uint8_t expected = 0;
      if (cells_->recovery_claim.compare_exchange_strong(expected, 1)) break;
      std::this_thread::sleep_for(100ms);
    }
    const bool forced = s_.progress->copy().forced;
    const bool by_itself = cells_->stop_cause.load() == 0 && !forced;
    std::string text = exit_text(
        exit_, s_.readers.tail ? s_.readers.tail->copy() : std::vector<std::string>{}, by_itself);
    if (forced) text = std::string(kForcedPrefix) + text;
    last_error_ = text;
    if (by_itself) take_space_cause(text);
    const bool unasked = cells_->stop_cause.load() == 0;
    if (unasked && !part_wrote && !is_douyin_ && !tiktok_) {
      // Nothing ever arrived from this stream: no reconnect loop into it;
      // the end counts as a failed start. A manual start of a platform room
      // keeps its reconnects: a restart reuses the previous recording's
      // address, which the re-resolving reconnect replaces when it is gone.
      // A pasted address never changes, so reconnecting into it is futile.
      if (!wrote_media_ && (s_.automatic || is_direct_)) break;
      // A pasted stream whose server answers that it is gone after a part
      // that recorded: the broadcast ended, nothing is lost.
      if (wrote_media_ && is_direct_ && recorder::names_stream_gone(text)) {
        log("info", "stream_ended", "直播源已结束，录制完成", os::redact_text(text));
        last_error_.clear();
        break;
      }
    }
    if (!dispatch() || !recover() || !start_next_part()) break;
  }
  end();
}

WatchExit Session::supervise() {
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
  return watch_ffmpeg_process(*core_, *cells_, s_.child, s_.output, *s_.progress, kNoMediaLimit);
}

bool Session::close_part(const WatchExit& /*exit*/) {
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
  const std::uint64_t ended_ns =
      std::min<std::uint64_t>(core_monotonic_ns(*core_),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  RegistrationState state = synced && *synced ? std::move(**synced) : RegistrationState{};
  auto reg = register_part_final(*core_, s_.context, *s_.progress, state, *s_.current, true);
  if (!reg) parts_complete_ = false;
  base::Status sealed = base::fail("");
  {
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

// Far above any container header, far below a second of video.
constexpr std::uint64_t kHeaderOnlyBytes = 64 * 1024;

bool Session::keep_part_with_media(bool drained) {
  const core::ProgressData d = s_.progress->copy();
  const std::vector<fs::path> files = recorder::list_recording_files(s_.output);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += recorder::recording_size(f.string());
  // Only a process whose readers saw everything can be known to have
  // written nothing; a header of a few bytes is all such a file holds.
  if (core::confirms_written_media(d) ||
      (!files.empty() && (!drained || bytes > kHeaderOnlyBytes))) {
    wrote_media_ = true;
    return true;
  }
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
  {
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
  if (cause == 0) return;
  std::uint8_t none = 0;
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
  exit_cause_ = cells_->stop_cause.load();
  stall_restart_ = false;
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
  if (exit_cause_ == 4) stall_restart_ = true;
  if (tiktok_ && exit_cause_ != 2) {
    note_tiktok_failure(failure_registry(), *tiktok_, flags_.stable, last_error_,
                        core_->clock->now());
    log("warning", "tk_connection_ended", "TK 连接已结束，准备按实际原因重新取源",
        tiktok_recovery_label(*tiktok_));
  }
  if (is_douyin_ && s_.settings.auto_reconnect) {
    if (exit_cause_ == 2) return true;
    resolve::remember_stream_urls(douyin_memory_, flags_.stable, restarted_,
                                  s_.resolved.stream_url);
    const std::uint32_t limit = std::max<std::uint32_t>(s_.settings.reconnect_max_attempts, 1);
    if (douyin_memory_.repeat_count >= limit) {
      give_up_ = true;
      last_error_ =
          fmt::format("抖音连续恢复失败达到设置上限（{}次），录制已中断；{}", limit, last_error_);
      log("warning", "douyin_reconnect_budget",
          "抖音本轮连续恢复失败达到上限，保留录像；自动任务将转回后台值守重试",
          fmt::format(
              "连续未稳定写入 {} 次；累计断线 {} 次；累计断线统计不扣减后续新故障的恢复额度",
              douyin_memory_.repeat_count, disconnect_count_));
      return false;
    }
  }
  if (exit_cause_ != 7) return true;
  // Persistent timestamp faults: a fresh part after a cool-down, a few
  // times per session.
  if (!s_.settings.auto_reconnect) {
    recheck_after_300_ = give_up_ = true;
    log("warning", "media_timestamp_recovery_disabled",
        "持续时间戳异常，已安全收尾；自动续录关闭，等待人工确认或后续值守", "自动任务冷却 300 秒");
    return false;
  }
  const std::uint64_t now = core_->schedule_now();
  std::uint64_t cooldown = 0;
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
    if (cells_->stop_cause.load() != exit_cause_ || core_->exiting.load()) break;
    core_->clock->sleep_until({}, core_->clock->now() + 1s);
  }
  if (cells_->stop_cause.load() != exit_cause_ || core_->exiting.load()) {
    note_stop_flags();
    return false;
  }
  return true;
}

bool Session::recover() {
  cells_->stdin_holder.clear();
  cells_->stop_phase = exit_cause_ == 2 ? 4 : 3;
  if (core_->exiting.load()) return false;
  const model::Settings& st = s_.settings;
  if (exit_cause_ == 2) {
    const std::string fallback = std::string(base::text::trim(st.fallback_record_dir));
    if (fallback.empty()) {
      low_space_stop_ = true;
      last_error_ = "备用录制目录未设置";
      return false;
    }
    s_.settings.record_dir = fallback;
  } else if (!st.auto_reconnect) {
    return false;
  } else if (tiktok_) {
    if (!tiktok_round()) return false;
  } else {
    std::optional<model::ResolveResult> pending;
    if (exit_cause_ == 4) {
      std::lock_guard lock(cells_->pending_mutex);
      pending = std::move(cells_->pending_resolution);
      cells_->pending_resolution.reset();
      // Douyin resolves anew: its addresses must pass the resume check.
      if (is_douyin_) pending.reset();
    }
    const bool kuaishou = s_.resolved.platform == "kuaishou";
    const std::uint64_t delay = kuaishou ? std::max<std::uint64_t>(60, st.reconnect_delay_seconds)
                                         : st.reconnect_delay_seconds;
    const std::uint32_t max_attempts = static_cast<std::uint32_t>(st.reconnect_max_attempts);
    const std::uint32_t left = max_attempts > budget_used_ ? max_attempts - budget_used_ : 0;
    const std::uint32_t douyin_left =
        max_attempts > douyin_memory_.repeat_count ? max_attempts - douyin_memory_.repeat_count : 0;
    const std::uint32_t attempts = is_douyin_ ? std::max<std::uint32_t>(2, douyin_left)
                                              : std::max<std::uint32_t>(kuaishou ? 2 : 1, left);
    const std::uint32_t offline_needed = kuaishou || s_.resolved.platform == "douyin" ? 2 : 1;
    update_summary("续录中");
    log("warning", "reconnect_resolve_start",
        "直播流已中断，正在重新获取有效地址；检测失败不按下播处理",
        "旧录制进程及读取任务已完成收尾");
    if (is_douyin_ && !stop_aware_delay(*core_, *cells_, delay)) {
      note_stop_flags();
      return false;
    }
    std::string failure = "直播状态暂时无法确认，等待重新检测";
    std::uint32_t offline = 0;
    std::optional<model::ResolveResult> found;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
      if (stop_test()) {
        note_stop_flags();
        return false;
      }
      ReconnectResolve r;
      if (pending) {
        r.result = std::move(pending);
        pending.reset();
      } else {
        if (!recorder::wait_before_reconnect(*core_, s_.room.platform, s_.room.id, [this] {
              return recording_being_stopped(*core_, *cells_);
            })) {
          note_stop_flags();
          return false;
        }
        r = douyin_reconnect_source(core_, cells_, s_.room, st,
                                    is_douyin_ ? &douyin_memory_ : nullptr);
      }
      if (r.stopped || stop_test()) {
        note_stop_flags();
        return false;
      }
      if (!r.result) {
        failure = r.error;
        offline = 0;
      } else if (r.result->live && !r.result->stream_url.empty() && !r.result->needs_verification) {
        found = std::move(r.result);
        break;
      } else if (!r.result->live && r.result->stream_silent) {
        // A pasted stream that answered nothing in time is no offline answer.
        offline = 0;
        failure = r.result->message;
      } else if (!r.result->live && !r.result->needs_verification) {
        if (++offline >= offline_needed) {
          // The room went offline. A pasted stream's server said it is
          // gone: the broadcast ended, which is no error of the recording.
          if (is_direct_) {
            log("info", "stream_ended", "直播源已结束，录制完成",
                os::redact_text(r.result->message));
            last_error_.clear();
          }
          return false;
        }
        failure = "首次检测下播，等待再次确认";
      } else {
        offline = 0;
        failure = r.result->message.empty() ? "暂未取得可录制直播流" : r.result->message;
      }
      if (attempt < attempts && !stop_aware_delay(*core_, *cells_, delay)) {
        note_stop_flags();
        return false;
      }
    }
    if (!found) {
      last_error_ = failure;
      give_up_ = true;
      log("warning", "reconnect_resolve_pending",
          "当前续录检测次数已用完，保留已录文件；自动录制任务将继续值守重试",
          os::redact_text(failure));
      return false;
    }
    s_.resolved = std::move(*found);
  }
  // Announce.
  if (is_douyin_) {
    if (!stall_restart_) ++disconnect_count_;
    ++process_sequence_;
    log("warning", "douyin_reconnect_prepare", "抖音连接已中断，准备重新连接；尚未确认恢复写入",
        fmt::format("累计断线 {} 次；连续恢复失败 {} 次；{}；最近错误：{}", disconnect_count_,
                    douyin_memory_.repeat_count, resolve::media_line_text(s_.resolved),
                    os::redact_text(last_error_)));
  } else if (stall_restart_) {
    ++process_sequence_;
    std::uint32_t count = 0;
    {
      std::lock_guard lock(cells_->health_mutex);
      count = cells_->health.stall_recovery_count;
    }
    log("warning", "stall_recovery", "录制卡死，正在创建新的续录分段",
        fmt::format("第 {} 次卡死恢复；{}", count, os::redact_text(last_error_)));
  } else {
    if (!tiktok_ && budget_used_ >= st.reconnect_max_attempts) {
      give_up_ = true;
      return false;
    }
    ++disconnect_count_;
    ++budget_used_;
    ++process_sequence_;
    if (exit_cause_ == 2) {
      log("warning", "directory_switch", "磁盘不足，正在切换到备用目录续录",
          fmt::format("第 {} 次；{}", disconnect_count_, os::redact_text(last_error_)));
    } else {
      log("warning", "stream_disconnect",
          tiktok_ ? "TK 正在建立续录连接，等待有效媒体写入确认" : "检测到直播流断线，正在自动续录",
          fmt::format("第 {} 次；{}", disconnect_count_, os::redact_text(last_error_)));
    }
  }
  update_summary(stall_restart_ ? "自动恢复中" : "续录中");
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    cells_->recording.disconnect_count = disconnect_count_;
  }
  // Douyin waited before it resolved.
  const bool waited = is_douyin_ || stop_aware_delay(*core_, *cells_, st.reconnect_delay_seconds);
  if (!waited || stop_test()) {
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
  fs::path output;
  if (exit_cause_ == 2) {
    output = recorder::unique_output_path(
        recorder::output_path(s_.settings, s_.room, recorder::local_time(std::time(nullptr))));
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
  auto gated = recorder::gate_stream_url(s_.resolved.stream_url);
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
  if (is_douyin_ && !claim_douyin_sources()) return false;
  const auto proxy = recorder::ffmpeg_proxy(built->proxy);
  PartContext ctx;
  ctx.recording_id = s_.recording_id;
  ctx.output = output;
  ctx.segmented = s_.settings.segment_enabled;
  ctx.spawned_at = base::timefmt::now_rfc3339();
  ctx.spawned_monotonic_ns = core_monotonic_ns(*core_);
  ctx.reason = exit_cause_ == 4   ? "stall_recovery"
               : exit_cause_ == 2 ? "directory_switch"
                                  : "reconnect";
  ctx.process_sequence = process_sequence_;
  ctx.disconnect_index = disconnect_count_;
  {
    std::lock_guard lock(cells_->health_mutex);
    ctx.recovery_index = cells_->health.stall_recovery_count;
  }
  ctx.earlier_bytes = total_size(parts_);
  auto child = recorder::launch_recording_process(s_.ffmpeg, args, proxy, cells_->stdin_holder);
  if (!child) {
    last_error_ = child.error().message;
    give_up_ = true;
    return false;
  }
  s_.child = std::move(*child);
  restarted_ = true;
  s_.output = output;
  parts_.push_back(output.string());
  s_.context = ctx;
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
    std::lock_guard hl(cells_->health_mutex);
    std::lock_guard fl(s_.current->mutex);
    auto& h = cells_->health;
    h.file_key = s_.current->path;
    h.size_known = s_.current->exists;
    h.last_size = s_.current->size;
    h.started_at = h.last_growth_at = core_->schedule_now();
    h.no_growth_checks = 0;
    h.suspected_reported = h.confirmed_reported = false;
    h.state = h.recovering ? 4 : 0;
  }
  {
    std::lock_guard lock(core_->active_recordings.mutex);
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
  cells_->recovery_claim = 0;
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
  for (auto& key : resolve::identity_keys_for_result(s_.room, s_.resolved)) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  std::optional<std::string> holder;
  {
    std::lock_guard lock(core_->source_claims.mutex);
    holder = core::claim_live_sources(core_->source_claims.value, keys, s_.claim_owner, s_.room.id);
  }
  if (!holder) {
    s_.claimed_sources = std::move(keys);
    return true;
  }
  last_error_ = "抖音续录候选已由另一个录制任务占用，已阻止重复录制";
  give_up_ = true;
  log("warning", "douyin_reconnect_duplicate", last_error_, "原有文件保留，不停止其他任务");
  return false;
}

// The stand-in finishing when no pipeline is installed: the files that
// exist, valid when each holds more than a header.
core::FinalizeOutcome plain_finish(const std::vector<std::string>& parts,
                                   const model::Settings& st) {
  core::FinalizeOutcome out;
  out.integrity_status = "待完整检测";
  const std::uint64_t min = st.record_format == "mp3" ? kUsableMp3Bytes : kUsableBytes;
  out.ok = true;
  for (const auto& p : parts) {
    for (const auto& f : recorder::list_recording_files(p)) {
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      if (ec) continue;
      out.files.push_back(f.string());
      if (size < min) out.ok = false;
    }
  }
  if (out.files.empty()) out.ok = false;
  return out;
}

// The rows follow the file; a file whose rows cannot follow goes back, so
// the rows never name a file that is not there.
void Session::move_to_auto_transfer(std::string& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  auto moved = move_to_auto_transfer_folder(file, s_.settings.record_dir);
  if (!moved) return;
  base::Status rows = base::fail("");
  {
    auto store = core_->store.lock();
    rows = store::move_recording_file(*store, s_.recording_id, file, moved->string());
  }
  if (rows) {
    file = moved->string();
  } else {
    (void)rename_no_replace(*moved, file);
  }
}

void Session::end() {
  cells_->stdin_holder.clear();
  cells_->stop_phase = 2;
  {
    auto store = core_->store.lock();
    (void)store::close_recording_end(*store, s_.recording_id);
  }
  product_loop_finished_ = stop_product_tracking(*core_, s_.recording_id);
  // The room's live sound goes with its recording, however the recording ended.
  (void)core::close_listener(*core_, s_.room.id);
  std::uint64_t size = total_size(parts_);
  {
    auto store = core_->store.lock();
    (void)store::update_recording_summary(*store, s_.recording_id, "校验中", size,
                                          disconnect_count_, "检测中", parts_,
                                          os::redact_text(last_error_));
  }
  {
    std::lock_guard lock(core_->finishing_recordings.mutex);
    core_->finishing_recordings.value.insert(s_.recording_id);
  }
  bool current = false;
  bool restart = false;
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    auto it = core_->active_recordings.value.find(s_.room.id);
    if (it != core_->active_recordings.value.end() && it->second == cells_) {
      restart = cells_->restart_requested.exchange(false);
      core_->active_recordings.value.erase(it);
      current = true;
    }
  }
  if (current) {
    std::lock_guard lock(core_->source_claims.mutex);
    core::release_live_sources(core_->source_claims.value, s_.claimed_sources, s_.claim_owner);
  }
  cells_->stop_phase = 5;
  const model::Settings& st = s_.settings;
  if (current && restart) {
    {
      auto store = core_->store.lock();
      (void)store::set_room_status(*store, s_.room.id, "重新启动中",
                                   "旧文件正在后台校验，新录制正在启动");
    }
    RestartRequest req;
    req.room = s_.room;
    req.resolved = s_.resolved;
    req.settings = st;
    req.automatic = s_.automatic;
    req.douyin = is_douyin_;
    req.memory = douyin_memory_;
    req.start = s_.box_start_recording;
    restart_into_new_recording(core_, req);
  }
  if (current && !restart) {
    std::string status = "未检测";
    std::string err = "旧文件正在后台校验";
    if (duration_limit_stop_) {
      status = "已达时长上限";
      err.clear();
    } else if (give_up_ && s_.automatic) {
      status = "自动重试";
    }
    {
      auto store = core_->store.lock();
      (void)store::set_room_status(*store, s_.room.id, status, err);
    }
    std::optional<std::uint64_t> cooldown;
    if (give_up_ && s_.automatic && tiktok_)
      cooldown = tiktok_recovery_cooldown(failure_registry(), *tiktok_, core_->clock->now());
    {
      std::lock_guard lock(core_->check_schedule.mutex);
      const std::uint64_t now = core_->schedule_now();
      empty_in_row_ = core::reschedule_after_recording(
          core_->check_schedule.value, s_.room.id, now,
          core::platform_min_check_interval(s_.room, st.check_interval_seconds), wrote_media_);
      if (recheck_after_300_)
        core::schedule_room_check_at(core_->check_schedule.value, s_.room.id, now, 300);
      if (cooldown)
        core::schedule_room_check_at(core_->check_schedule.value, s_.room.id, now, *cooldown);
    }
    if (cooldown) {
      log("warning", "tk_recovery_cooldown", "TK 暂未恢复，自动任务继续后台值守",
          fmt::format("{} 秒后再检测；{}", *cooldown, tiktok_recovery_label(*tiktok_)));
    }
  }
  restart_requested_ = restart;
  // An attempt that ended by itself without ever writing media recorded
  // nothing; one that was stopped is finished as the stop left it.
  if (!wrote_media_ && cells_->stop_cause.load() == 0) {
    end_without_media(current && !restart);
    return;
  }
  log("info", "integrity_check", "正在检测录制文件完整性", "");
  core::FinalizeOutcome fin;
  const bool tiktok = s_.resolved.platform == "tiktok";
  const bool run_finish =
      st.integrity_check || st.record_format == "mp4" || st.record_format == "mp3" || tiktok;
  if (!run_finish) {
    fin.integrity_status = "未启用";
    fin.files = parts_;
    fin.ok = size >= kUsableBytes;
  } else if (core_->finalizer) {
    core::FinalizeRequest req;
    req.ffmpeg = s_.ffmpeg.string();
    req.entries = parts_;
    req.recording_id = s_.recording_id;
    req.auto_repair = st.auto_repair;
    req.mp4_compatibility = st.mp4_compatibility;
    req.tiktok = tiktok;
    req.douyin = s_.resolved.platform == "douyin";
    req.has_media = std::ranges::any_of(
        parts_, [](const std::string& p) { return !recorder::list_recording_files(p).empty(); });
    core::queue_finishing(core_, std::move(req),
                          [self = shared_from_this()](core::FinalizeOutcome answer) {
                            self->complete(std::move(answer));
                          });
    return;
  } else {
    fin = plain_finish(parts_, st);
  }
  complete(std::move(fin));
}

void Session::complete(core::FinalizeOutcome fin) {
  const model::Settings& st = s_.settings;
  const bool restart = restart_requested_;
  std::uint64_t size = total_size(fin.files);
  if (!fin.message.empty()) {
    last_error_ = is_douyin_ && !last_error_.empty()
                      ? fmt::format("停止原因：{}；文件检查：{}", last_error_, fin.message)
                      : fin.message;
  }
  std::string summary = fin.integrity_status;
  if (forced_parts_ != 0) summary += " · 存在强制停止段";
  const std::uint64_t min = st.record_format == "mp3" ? kUsableMp3Bytes : kUsableBytes;
  FinalWordInput w;
  w.usable = fin.ok && size >= min && parts_complete_;
  w.clean_end = w.usable && cells_->process_exited.load() && cells_->readers_joined.load();
  w.forced_parts = forced_parts_;
  w.integrity_summary = summary;
  w.duration_limit_stop = duration_limit_stop_;
  w.low_space_stop = low_space_stop_;
  w.give_up = give_up_;
  std::string word = final_status_word(w);
  if (is_douyin_ && w.clean_end && summary.find("部分连接缺少文件") != std::string::npos)
    word = "部分完成";
  const std::uint8_t cause = cells_->stop_cause.load();
  const bool interrupted = is_douyin_ && give_up_ && !duration_limit_stop_ && !low_space_stop_ &&
                           cause != 1 && cause != 5;
  if (interrupted) {
    last_error_ = douyin_interrupted_text(fin.files.size(), cells_->recorded_us.load(), last_error_,
                                          s_.automatic);
  }
  const std::string error = os::redact_text(last_error_);
  {
    auto store = core_->store.lock();
    (void)store::update_recording_summary(*store, s_.recording_id, word, size, disconnect_count_,
                                          summary, fin.files, error);
    (void)store::set_parts_integrity_status(*store, s_.recording_id, summary);
    (void)store::finish_recording(*store, s_.recording_id, word, size, error);
  }
  finish_product_tracking(*core_, s_.recording_id, s_.room, st.product_export_excel,
                          st.product_export_csv, product_loop_finished_);
  product_loop_finished_.reset();
  bool room_active = false;
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    room_active = core_->active_recordings.value.contains(s_.room.id);
  }
  if (!restart && !room_active) {
    auto store = core_->store.lock();
    auto newest = store::latest_recording_id(*store, s_.room.id, s_.recording_id);
    if (newest && *newest) {
      std::string status;
      std::string err = error;
      if (duration_limit_stop_ && w.clean_end) {
        status = "已达时长上限";
        err.clear();
      } else if (give_up_ && s_.automatic) {
        status = "自动重试";
      } else if (interrupted) {
        status = "录制中断";
      } else {
        status = w.clean_end ? "未检测" : "检测失败";
      }
      (void)store::set_room_status(*store, s_.room.id, status, err);
    }
  }
  if (w.clean_end && st.auto_transfer && fin.files.size() == 1) move_to_auto_transfer(fin.files[0]);
  EndReportInput report;
  report.room_name = s_.room.name;
  report.douyin = is_douyin_;
  report.final_files = fin.files.size();
  report.interrupted = interrupted;
  report.final_word = word;
  report.clean_end = w.clean_end;
  report.forced_parts = forced_parts_;
  report.integrity_summary = summary;
  report.duration_limit_stop = duration_limit_stop_;
  report.size_text = core::format_size(size);
  report.disconnect_count = disconnect_count_;
  report.last_error = error;
  const EndReport r = end_report(report);
  log(r.level, r.event, r.body, error);
  // A stream that keeps answering live without sending anything was told
  // once; the room shows the failure until a recording writes again.
  if (empty_in_row_ <= 1) notify::notify_event(core_, s_.room, r.key, r.title, r.body);
  cells_->finished = true;
  std::lock_guard lock(core_->finishing_recordings.mutex);
  core_->finishing_recordings.value.erase(s_.recording_id);
}

// No process of the recording wrote media: there is no recording to list
// or finish. The room carries the failure; a streak of such attempts is
// logged and told once.
void Session::end_without_media(bool current) {
  {
    auto store = core_->store.lock();
    (void)store::delete_recording(*store, s_.recording_id);
  }
  finish_product_tracking(*core_, s_.recording_id, s_.room, s_.settings.product_export_excel,
                          s_.settings.product_export_csv, product_loop_finished_);
  product_loop_finished_.reset();
  // The forced stop's note is about files, and there is none.
  std::string_view reason = last_error_;
  if (reason.starts_with(kForcedPrefix)) reason.remove_prefix(kForcedPrefix.size());
  const std::string cause = reason.empty() ? std::string(kNoMediaCause) : std::string(reason);
  const std::string text = os::redact_text(fmt::format(
      "{}：{}", recorder::names_connection_failure(cause) ? "无法连接直播源" : "录像未能启动",
      cause));
  if (current) {
    bool room_active = false;
    {
      std::lock_guard lock(core_->active_recordings.mutex);
      room_active = core_->active_recordings.value.contains(s_.room.id);
    }
    if (!room_active) {
      auto store = core_->store.lock();
      // The card's notice for a start that failed.
      (void)store::set_room_status(*store, s_.room.id, "录制失败", text);
    }
  }
  // A manual start is one attempt of its own; automatic ones count the
  // room's streak.
  const bool first_of_streak = !s_.automatic || empty_in_row_ <= 1;
  if (first_of_streak) {
    log("error", "record_start_fail", "录像未能启动，详情见更多。", text);
    notify::notify_event(core_, s_.room, "fail", "无法开始录制", text);
  }
  cells_->finished = true;
  std::lock_guard lock(core_->finishing_recordings.mutex);
  core_->finishing_recordings.value.erase(s_.recording_id);
}

}  // namespace

void run_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start) {
  publish_process(*start.cells, start.child, start.output);
  auto session = std::make_shared<Session>(std::move(core), std::move(start));
  session->run();
}

void spawn_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start) {
  auto shared = std::make_shared<SessionStart>(std::move(start));
  core::background_tasks().spawn("recording-session",
                                 [core = std::move(core), shared](std::stop_token) {
                                   run_recording_session(core, std::move(*shared));
                                 });
}

}  // namespace plumacast::recorder
