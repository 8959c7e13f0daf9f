/*
 * Control runs from start_recording, which reads the room and its effective settings from the
 * store and resolves the stream, into start_resolved_recording, which does the rest and is also
 * the way back in for a session's restart. One shared ActiveTask ties the pieces together: the
 * readers, the duration watcher, the session, the active map and stop_recording work on the same
 * cells. The order matters: the recordings row exists before ffmpeg is launched, and the active
 * entry before the session is spawned. Store locks are held for short blocks, never across the
 * resolve or the launch.
 */
#pragma once
// The recording start as the tests need it, until the real one exists: it
// resolves the room through the core (a scripted resolver when the test set
// one), builds the first part, inserts the recordings row, launches ffmpeg
// with its readers and the duration watcher, puts the active entry in place
// and spawns the session. Also the stand-in finishing: the existing files,
// valid when each holds at least the minimum size and MP4s pass the box
// check.

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/core/room_policy.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/process_tasks.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/recorder/session.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::test_support {

inline core::FinalizeOutcome stand_in_finalize(const std::shared_ptr<core::CoreState>&,
                                               const core::FinalizeRequest& req) {
  // The outcome starts as ok and can only be turned to false, so one bad file fails the whole
  // request while the good ones stay listed.
  core::FinalizeOutcome out;
  out.integrity_status = "待完整检测";
  out.ok = true;
  for (const auto& entry : req.entries) {
    for (const auto& f : recorder::list_recording_files(entry)) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(f, ec);
      // A file whose size cannot be read is skipped: it is neither listed nor counted as a
      // failure.
      if (ec) continue;
      out.files.push_back(f.string());
      const std::uint64_t min =
          f.extension() == ".mp3" ? recorder::kUsableMp3Bytes : recorder::kUsableBytes;
      if (size < min) out.ok = false;
      if (f.extension() == ".mp4" && !finish::check_mp4_boxes(f)) out.ok = false;
    }
  }
  // Without this, a request whose entries yield no readable file would keep the initial true.
  if (out.files.empty()) out.ok = false;
  return out;
}

// Declared ahead because start_recording, just below, calls it before its definition.
inline base::Result<std::string> start_resolved_recording(
    const std::shared_ptr<core::CoreState>& core, const model::Room& room,
    const model::Settings& settings, const base::Result<model::ResolveResult>& resolved,
    bool automatic);

// Starts a recording of the stored room; the recording id or the error.
inline base::Result<std::string> start_recording(const std::shared_ptr<core::CoreState>& core,
                                                 const std::string& room_id,
                                                 bool automatic = false) {
  model::Room room;
  model::Settings settings;
  {
    // The guard lives only in this block: resolving may take long, and start_resolved_recording
    // locks the store again.
    auto store = core->store.lock();
    auto found = store::get_room(*store, room_id);
    if (!found) return base::fail(found.error().message);
    // Two layers: the outer result holds a store error, the inner value is empty when no room has
    // this id.
    if (!*found) return base::fail("主播不存在");
    room = **found;
    auto global = store::load_settings(*store);
    if (!global) return base::fail(global.error().message);
    settings = model::effective_settings(*global, room);
  }
  auto resolved = core::resolve_live_in_slot(*core, *core->app, room, settings);
  return start_resolved_recording(core, room, settings, resolved, automatic);
}

// The record start's steps with a stream already resolved; also what a
// session's restart calls.
inline base::Result<std::string> start_resolved_recording(
    const std::shared_ptr<core::CoreState>& core, const model::Room& room,
    const model::Settings& settings, const base::Result<model::ResolveResult>& resolved,
    bool automatic) {
  // The checks down to the hybrid probe come before the folder and the row are made, so a stream
  // that is not live or an ffmpeg that cannot be found leaves neither behind.
  if (!resolved) return base::fail(resolved.error().message);
  if (!resolved->live || resolved->stream_url.empty()) return base::fail("直播未开始");
  auto gated = recorder::gate_stream_url(resolved->stream_url);
  if (!gated) return base::fail(gated.error().message);
  auto ffmpeg = core::ffmpeg_path(settings);
  if (!ffmpeg) return base::fail(ffmpeg.error().message);
  auto hybrid = recorder::mp4_muxer_supports_hybrid_fragmented(*core, *ffmpeg);
  if (!hybrid) return base::fail(hybrid.error().message);

  const std::filesystem::path output = recorder::unique_output_path(
      recorder::output_path(settings, room, recorder::local_time(std::time(nullptr))));
  // With an error code the call does not throw, and a folder that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(output.parent_path(), ec);
  if (ec) return base::fail("无法创建录制目录：" + ec.message());
  std::vector<std::string> args = recorder::ffmpeg_args(*gated, output, settings, room.source);
  if (!*hybrid) recorder::strip_hybrid_fragmented(args);

  model::Recording rec;
  rec.id = base::ids::new_uuid_v4();
  rec.room_id = room.id;
  rec.room_name = room.name;
  rec.platform = room.platform;
  rec.file_path = output.string();
  rec.started_at = base::timefmt::now_rfc3339();
  rec.status = "录制中";
  rec.parts = {output.string()};
  {
    // Inserted before the launch, so a failed launch has a row to be recorded in; if the insert
    // fails, no ffmpeg is started.
    auto store = core->store.lock();
    if (auto st = store::insert_recording(*store, rec); !st) return base::fail(st.error().message);
  }
  auto cells = std::make_shared<core::ActiveTask>();
  cells->recording.recording_id = rec.id;
  cells->recording.room_id = room.id;
  cells->recording.room_name = room.name;
  cells->recording.output = output.string();
  cells->recording.started_at = rec.started_at;
  // Set before the duration watcher is spawned with these cells.
  cells->duration_limit_seconds = core::room_max_duration_seconds(settings, room);
  auto progress =
      core::new_progress_state(resolved->platform, settings.record_format, core->clock->now());

  // Both start times are read before the launch, so the part's clock includes the time the launch
  // takes.
  recorder::PartContext ctx;
  ctx.recording_id = rec.id;
  ctx.output = output;
  ctx.segmented = settings.segment_enabled;
  ctx.spawned_monotonic_ns = recorder::core_monotonic_ns(*core);
  ctx.spawned_at = base::timefmt::now_rfc3339();

  auto child = recorder::launch_recording_process(
      *ffmpeg, args, recorder::ffmpeg_proxy(settings.proxy), cells->stdin_holder);
  // Closes the row inserted above as failed, with the launch error; otherwise it would stay marked
  // as recording with no process behind it.
  if (!child) {
    auto store = core->store.lock();
    (void)store::finish_recording(*store, rec.id, "失败", 0, child.error().message);
    return base::fail(child.error().message);
  }
  cells->recording.pid = static_cast<std::uint32_t>(child->pid());
  {
    std::lock_guard lock(cells->progress_mutex);
    cells->progress = progress;
  }
  {
    // Keyed by room, so a restart's new cells take the place of the room's earlier entry.
    std::lock_guard lock(core->active_recordings.mutex);
    core->active_recordings.value[room.id] = cells;
  }
  {
    auto store = core->store.lock();
    (void)store::set_room_status(*store, room.id, "录制中", "");
  }
  recorder::SessionStart s;
  // The pipes are moved out of the child here, before the child itself is moved into the session
  // start further down.
  s.readers = recorder::spawn_process_readers(core, std::move(child->stdout_pipe()),
                                              std::move(child->stderr_pipe()), cells, progress, ctx,
                                              cells->current_file, 0);
  recorder::spawn_duration_limit_watch(core, room.id, rec.id, cells);
  s.recording_id = rec.id;
  s.room = room;
  s.settings = settings;
  s.resolved = *resolved;
  s.ffmpeg = *ffmpeg;
  s.hybrid_fragmented = *hybrid;
  s.automatic = automatic;
  s.child = std::move(*child);
  s.progress = progress;
  s.context = ctx;
  s.current = cells->current_file;
  s.output = output;
  s.claim_owner = rec.id;
  s.cells = cells;
  // The lambda holds its own shared_ptr to the core. It loads the settings afresh, so a change
  // made since the first start applies to the restart, but it takes the stream it is given without
  // resolving again. The inner block frees the store before start_resolved_recording locks it.
  s.box_start_recording = [core](const model::Room& again,
                                 const model::ResolveResult& stream) -> base::Status {
    model::Settings effective;
    {
      auto store = core->store.lock();
      auto global = store::load_settings(*store);
      if (!global) return base::fail(global.error().message);
      effective = model::effective_settings(*global, again);
    }
    auto id = start_resolved_recording(core, again, effective, stream, false);
    if (!id) return base::fail(id.error().message);
    return {};
  };
  recorder::spawn_recording_session(core, std::move(s));
  return rec.id;
}

// A manual stop as the stop commands make it.
inline void stop_recording(core::ActiveTask& cells) {
  // Only phases 0, 3 and 4 move to 1. The exchange succeeds only if the phase is still the one
  // loaded: if 3 was read and another thread has since stored 2, the 2 stays.
  std::uint8_t phase = cells.stop_phase.load();
  if (phase == 0 || phase == 3 || phase == 4) cells.stop_phase.compare_exchange_strong(phase, 1);
  // Cause and restart flag are set whatever the phase was, and before the process is told to stop,
  // so they are in place when it ends.
  cells.stop_cause.exchange(static_cast<std::uint8_t>(core::StopCause::manual));
  cells.restart_requested = false;
  (void)core::stop_recording_process_timed(cells.stdin_holder);
}

}  // namespace plumacast::test_support
