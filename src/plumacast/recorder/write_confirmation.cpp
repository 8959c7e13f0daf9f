/*
 * Judges from growing file size and media time whether a recording process really writes, while
 * the process watch runs. The watch calls a companion pass, which reads the shared progress about
 * once a second and feeds one of two checks. Each check sets the written flag first and the stable
 * flag on a later tick; the Douyin check can also ask for a stop when growth ceases. Check state
 * lasts for one watch call, so a new process has to prove itself again.
 */
#include "plumacast/recorder/write_confirmation.hpp"

#include <limits>

#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::recorder {

namespace {

// The checks only look while nothing else is stopping or replacing the
// process.
bool may_tick(const ConfirmationContext& c) {
  // A skipped tick leaves the check's state untouched, yet its time still counts towards the gaps
  // measured later.
  const std::uint8_t phase = c.cells.stop_phase.load();
  return c.cells.stop_cause.load() == 0 && !c.core.exiting.load() && (phase == 0 || phase == 3);
}

void room_recording_again(const ConfirmationContext& c) {
  auto store = c.core.store.lock();
  (void)store::set_room_status(*store, c.room.id, "录制中", "");
}

struct Reading {
  std::uint64_t bytes = 0;
  std::uint64_t media_us = 0;
  std::uint64_t frame = 0;
  bool frames_tracked = false;
};

// Both figures are copied under one lock so that they belong to the same moment. The frame stays 0
// unless a frame change has been recorded.
Reading read_progress(core::ProgressState& progress) {
  std::lock_guard lock(progress.mutex);
  const auto& d = progress.data;
  Reading r{d.bytes_written, d.media_time_us, 0, d.frame_changed_at.has_value()};
  if (r.frames_tracked) r.frame = d.frame_count;
  return r;
}

// The watch with a check ticking beside it once a second of the core's
// clock.
template <class Tick>
WatchExit watch_with(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                     const std::filesystem::path& output, core::ProgressState& progress,
                     std::chrono::seconds no_media_limit, const WriteFlags& flags, Tick tick) {
  os::Clock& clock = *core.clock;
  auto next = clock.now() + kConfirmTick;
  WatchCompanion companion;
  companion.written_confirmed = &flags.written_confirmed;
  companion.pass = [&] {
    if (clock.now() < next) return;
    // Counted from now rather than from the missed time, so a late pass is not followed by a burst
    // of catch-up ticks.
    next = clock.now() + kConfirmTick;
    tick(core.schedule_now());
  };
  return watch_ffmpeg_process(core, cells, child, output, progress, no_media_limit, companion);
}

}  // namespace

void DouyinWriteCheck::tick(const ConfirmationContext& c, std::uint64_t now) {
  if (!may_tick(c)) return;
  const Reading r = read_progress(c.progress);
  if (stalled_) return;
  // Compared with the last joint growth, not the last tick: if only the bytes have grown, that
  // growth still counts once the media time follows.
  const bool joint =
      r.bytes > last_bytes_ && r.bytes >= core::kWrittenMediaBytes && r.media_us > last_media_;
  if (joint) {
    // A gap of up to 10 seconds continues the streak; at 11 a new one starts with a count of 1.
    if (streak_ && now - last_joint_growth_ <= 10) {
      if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
    } else {
      streak_ = true;
      streak_start_ = now;
      count_ = 1;
    }
    last_joint_growth_ = now;
    last_bytes_ = r.bytes;
    last_media_ = r.media_us;
  }
  // Growth at 100 and 101 gives a count of 2 but only one second; the tick at 102 confirms it even
  // without new growth.
  if (!written_ && count_ >= 2 && streak_ && now - streak_start_ >= 2) {
    written_ = true;
    c.flags.written_confirmed = true;
    if (c.restarted) {
      room_recording_again(c);
      store::log_room_event(c.core.store, "info", "douyin_reconnect_written", c.room,
                            "抖音续录已确认恢复写入",
                            "新录像的文件大小和媒体时间均有持续增长；不是仅凭进程启动判断恢复");
    }
    return;
  }
  // Unlike the written test, this needs growth on this very tick: a streak begun at 100 is stable
  // at 130 at the earliest.
  if (joint && count_ >= 3 && !stable_ && streak_ && now - streak_start_ >= 30) {
    stable_ = true;
    c.flags.stable = true;
    return;
  }
  // Needs an earlier joint growth, so a process that never wrote is not judged here. With the last
  // growth at 200, the stall falls at 290.
  if (streak_ && now - last_joint_growth_ >= 90) {
    stalled_ = true;
    std::uint8_t none = 0;
    // The exchange succeeds only while no cause is set, so a user's stop or a limit that came
    // first keeps its cause, and neither the phase nor the log is touched.
    if (c.cells.stop_cause.compare_exchange_strong(
            none, static_cast<std::uint8_t>(core::StopCause::stall_recovery))) {
      c.cells.stop_phase = 1;
      store::log_room_event(c.core.store, "warning", "douyin_write_stalled", c.room,
                            "抖音录像长时间未继续写入，正在安全收尾并重新获取直播源",
                            "90秒未检测到文件与媒体时间共同增长；仅在抖音自动续录开启时启用，不覆盖"
                            "手动停止、时长或磁盘保护");
    }
  }
}

void TikTokStableCheck::tick(const ConfirmationContext& c, TikTokRecovery& recovery,
                             std::uint64_t now) {
  if (!may_tick(c)) return;
  const Reading r = read_progress(c.progress);
  // Measured against the previous tick, since the readings below are replaced even without growth:
  // bytes and media time must both rise between the same two ticks. Where frames are tracked, the
  // frame must have changed as well.
  const bool growth = r.bytes >= core::kWrittenMediaBytes && r.bytes > last_bytes_ &&
                      r.media_us > last_media_ &&
                      (!r.frames_tracked || (r.frame != 0 && r.frame != last_frame_));
  last_bytes_ = r.bytes;
  last_media_ = r.media_us;
  last_frame_ = r.frame;
  if (!growth) {
    if (now - last_growth_ >= 11) streak_ = false;
    return;
  }
  // Growth at 100 and then at 110 is one streak; growth at 111 instead starts a new one, and the
  // 60 seconds count from there.
  if (now - last_growth_ > 10 || !streak_) {
    streak_ = true;
    streak_start_ = now;
  }
  last_growth_ = now;
  // The first growing tick is enough here, and it returns, so stability is judged on a later one.
  if (!written_) {
    written_ = true;
    c.flags.written_confirmed = true;
    room_recording_again(c);
    store::log_room_event(c.core.store, "info", "tk_record_written", c.room,
                          c.restarted ? "TK 续录已确认恢复有效写入" : "TK 已确认写入有效媒体",
                          "文件与媒体时间已增长；视频模式同时核对视频帧，未仅凭进程启动判断成功");
    return;
  }
  if (now - streak_start_ >= 60 && !stable_) {
    stable_ = true;
    c.flags.stable = true;
    // Failures are cleared only after a lasting streak, so a stream that writes briefly and drops
    // again keeps its record.
    clear_tiktok_failures(failure_registry(), recovery);
    store::log_room_event(c.core.store, "info", "tk_record_stable", c.room,
                          "TK 已连续稳定写入60秒，恢复重试预算",
                          "仅清理该主播、本场、本线路的失败状态");
  }
}

WatchExit confirm_write_progress(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                                 const std::filesystem::path& output, core::ProgressState& progress,
                                 std::chrono::seconds no_media_limit, const model::Room& room,
                                 WriteFlags& flags, bool restarted) {
  const ConfirmationContext ctx{core, room, cells, progress, flags, restarted};
  DouyinWriteCheck check(core.schedule_now());
  return watch_with(core, cells, child, output, progress, no_media_limit, flags,
                    [&](std::uint64_t now) { check.tick(ctx, now); });
}

WatchExit confirm_stable_tiktok(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                                const std::filesystem::path& output, core::ProgressState& progress,
                                const model::Room& room, WriteFlags& flags, bool restarted,
                                TikTokRecovery& recovery) {
  const ConfirmationContext ctx{core, room, cells, progress, flags, restarted};
  // The check is local, but the recovery record belongs to the caller and outlives this process.
  TikTokStableCheck check;
  return watch_with(core, cells, child, output, progress, kNoMediaLimit, flags,
                    [&](std::uint64_t now) { check.tick(ctx, recovery, now); });
}

}  // namespace plumacast::recorder
