#include "plumacast/recorder/session_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plumacast/core/audio_slot.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/finish_queue.hpp"
#include "plumacast/core/source_claims.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/recorder/exit_reason.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/product_end.hpp"
#include "plumacast/recorder/restart.hpp"
#include "plumacast/recorder/tiktok_recovery.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::recorder {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
  const std::uint64_t size = close_recording();
  const Leaving leaving = leave_active_recordings();
  cells_->stop_phase = 5;
  if (leaving.current && leaving.restart) hand_over_restart();
  if (leaving.current && !leaving.restart) rearm_room();
  restart_requested_ = leaving.restart;
  // An attempt that ended by itself without ever writing media recorded
  // nothing; one that was stopped is finished as the stop left it.
  if (!wrote_media_ && cells_->stop_cause.load() == 0) {
    end_without_media(leaving.current && !leaving.restart);
    return;
  }
  hand_over_to_finishing(size);
}

std::uint64_t Session::close_recording() {
  cells_->stdin_holder.clear();
  cells_->stop_phase = 2;
  {
    auto store = core_->store.lock();
    (void)store::close_recording_end(*store, s_.recording_id);
  }
  product_loop_finished_ = stop_product_tracking(*core_, s_.recording_id);
  // The room's live sound goes with its recording, however the recording ended.
  (void)core::close_listener(*core_, s_.room.id);
  const std::uint64_t size = recordings_size(parts_);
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
  return size;
}

// Only the room's own entry is removed, and only its claims released: a
// newer recording of the room may hold the entry already.
Session::Leaving Session::leave_active_recordings() {
  Leaving leaving;
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    auto it = core_->active_recordings.value.find(s_.room.id);
    if (it != core_->active_recordings.value.end() && it->second == cells_) {
      leaving.restart = cells_->restart_requested.exchange(false);
      core_->active_recordings.value.erase(it);
      leaving.current = true;
    }
  }
  if (leaving.current) {
    std::lock_guard lock(core_->source_claims.mutex);
    core::release_live_sources(core_->source_claims.value, s_.claimed_sources, s_.claim_owner);
  }
  return leaving;
}

void Session::hand_over_restart() {
  {
    auto store = core_->store.lock();
    (void)store::set_room_status(*store, s_.room.id, "重新启动中",
                                 "旧文件正在后台校验，新录制正在启动");
  }
  RestartRequest req;
  req.room = s_.room;
  req.resolved = s_.resolved;
  req.settings = s_.settings;
  req.automatic = s_.automatic;
  req.douyin = is_douyin_;
  req.memory = douyin_memory_;
  req.start = s_.box_start_recording;
  restart_into_new_recording(core_, req);
}

// The room's status while the files are checked, and its next checks.
void Session::rearm_room() {
  const model::Settings& st = s_.settings;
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

// The finishing pipeline's queue holds the session until a slot answers;
// without checks or without a pipeline the end completes here.
void Session::hand_over_to_finishing(std::uint64_t size) {
  const model::Settings& st = s_.settings;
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
  const bool restart = restart_requested_;
  const std::uint64_t size = recordings_size(fin.files);
  if (!fin.message.empty()) {
    last_error_ = is_douyin_ && !last_error_.empty()
                      ? fmt::format("停止原因：{}；文件检查：{}", last_error_, fin.message)
                      : fin.message;
  }
  std::string summary = fin.integrity_status;
  if (forced_parts_ != 0) summary += " · 存在强制停止段";
  const FinalWord w = final_word(fin, size, summary);
  const std::string cause = os::redact_text(last_error_);
  // Drops and stalls inside the recording's span lost their time between
  // the parts: the recording says how much, as a repair says what it could
  // not bring back. The room keeps the cause alone.
  std::string error = cause;
  const std::uint64_t lost_s = (lost_ns_ + 500'000'000) / 1'000'000'000;
  if (lost_s > 0) {
    const std::string lost = fmt::format("中途缺失约 {} 秒", lost_s);
    error = error.empty() ? lost : error + "；" + lost;
  }
  write_final_rows(fin, w, size, summary, error);
  set_final_room_status(restart, w, cause);
  if (w.input.clean_end && s_.settings.auto_transfer && fin.files.size() == 1)
    move_to_auto_transfer(fin.files[0]);
  report_end(fin, w, size, summary, error);
  cells_->finished = true;
  std::lock_guard lock(core_->finishing_recordings.mutex);
  core_->finishing_recordings.value.erase(s_.recording_id);
}

// A Douyin recording that could not recover says so in its error.
Session::FinalWord Session::final_word(const core::FinalizeOutcome& fin, std::uint64_t size,
                                       const std::string& summary) {
  const std::uint64_t min = s_.settings.record_format == "mp3" ? kUsableMp3Bytes : kUsableBytes;
  FinalWord out;
  FinalWordInput& w = out.input;
  w.usable = fin.ok && size >= min && parts_complete_;
  w.clean_end = w.usable && cells_->process_exited.load() && cells_->readers_joined.load();
  w.forced_parts = forced_parts_;
  w.integrity_summary = summary;
  w.duration_limit_stop = duration_limit_stop_;
  w.low_space_stop = low_space_stop_;
  w.give_up = give_up_;
  out.word = final_status_word(w);
  if (is_douyin_ && w.clean_end && summary.find("部分连接缺少文件") != std::string::npos)
    out.word = "部分完成";
  const std::uint8_t cause = cells_->stop_cause.load();
  out.interrupted = is_douyin_ && give_up_ && !duration_limit_stop_ && !low_space_stop_ &&
                    cause != 1 && cause != 5;
  if (out.interrupted) {
    last_error_ = douyin_interrupted_text(fin.files.size(), cells_->recorded_us.load(), last_error_,
                                          s_.automatic);
  }
  return out;
}

void Session::write_final_rows(const core::FinalizeOutcome& fin, const FinalWord& w,
                               std::uint64_t size, const std::string& summary,
                               const std::string& error) {
  {
    auto store = core_->store.lock();
    (void)store::update_recording_summary(*store, s_.recording_id, w.word, size, disconnect_count_,
                                          summary, fin.files, error);
    (void)store::set_parts_integrity_status(*store, s_.recording_id, summary);
    (void)store::finish_recording(*store, s_.recording_id, w.word, size, error);
  }
  finish_product_tracking(*core_, s_.recording_id, s_.room, s_.settings.product_export_excel,
                          s_.settings.product_export_csv, product_loop_finished_);
  product_loop_finished_.reset();
}

// The room shows this recording's end only while no other recording of it
// runs and no newer one exists.
void Session::set_final_room_status(bool restart, const FinalWord& w, const std::string& error) {
  bool room_active = false;
  {
    std::lock_guard lock(core_->active_recordings.mutex);
    room_active = core_->active_recordings.value.contains(s_.room.id);
  }
  if (restart || room_active) return;
  auto store = core_->store.lock();
  auto newest = store::latest_recording_id(*store, s_.room.id, s_.recording_id);
  if (!newest || !*newest) return;
  std::string status;
  std::string err = error;
  if (duration_limit_stop_ && w.input.clean_end) {
    status = "已达时长上限";
    err.clear();
  } else if (give_up_ && s_.automatic) {
    status = "自动重试";
  } else if (w.interrupted) {
    status = "录制中断";
  } else {
    status = w.input.clean_end ? "未检测" : "检测失败";
  }
  (void)store::set_room_status(*store, s_.room.id, status, err);
}

void Session::report_end(const core::FinalizeOutcome& fin, const FinalWord& w, std::uint64_t size,
                         const std::string& summary, const std::string& error) {
  EndReportInput report;
  report.room_name = s_.room.name;
  report.douyin = is_douyin_;
  report.final_files = fin.files.size();
  report.interrupted = w.interrupted;
  report.final_word = w.word;
  report.clean_end = w.input.clean_end;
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

}  // namespace plumacast::recorder
