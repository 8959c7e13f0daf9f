/*
 * Turns a resolved room into a running recording. launch_recording_task settles settings, folder,
 * output file and ffmpeg arguments, writes the recordings row, starts the process, publishes its
 * ActiveTask and hands everything to a recording session. That one ActiveTask is shared by the
 * active-recordings map, the pipe readers, the duration watch and the session. The order matters:
 * the row is written before the process exists, so a failure after that point has to close the
 * row, and the task enters the map only once the process runs. check_recording_prerequisites is a
 * separate check that needs no resolved stream and writes no row.
 */
#include "plumacast/control/launch.hpp"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/core/live_page.hpp"
#include "plumacast/core/room_policy.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/notify/save_folder.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/recorder/part_registration.hpp"
#include "plumacast/recorder/process_tasks.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/recorder/session.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::control {

namespace {

namespace fs = std::filesystem;

// A volume that cannot be read counts as having 0 bytes free, so the space checks see it as full
// and the read error itself is dropped.
std::uint64_t free_bytes_or_zero(core::CoreState& core, const fs::path& folder) {
  auto free = core.free_space(folder);
  return free ? *free : 0;
}

// The returned callback holds `core` by reference and must not outlive it; apply_start_space_rule
// uses it only within its own call.
core::FreeBytes free_bytes_of(core::CoreState& core) {
  return [&core](const std::string& folder) -> base::Result<std::uint64_t> {
    return core.free_space(folder);
  };
}

// Lays the room's own settings over the global ones, read fresh under the store lock. Callers get
// a copy they can change, as the space rule does with `record_dir`.
base::Result<model::Settings> effective_settings_of(core::CoreState& core,
                                                    const model::Room& room) {
  auto db = core.store.lock();
  auto global = store::load_settings(*db);
  if (!global) return std::unexpected(global.error());
  return model::effective_settings(*global, room);
}

// The eligibility re-check of an automatic start, on a fresh room row.
base::Result<bool> still_wanted(core::CoreState& core, const std::string& room_id) {
  // The store lock stays held while automatic_start_allowed takes the stop-holds mutex. Code that
  // holds the stop-holds mutex must therefore not wait for the store, or the two could deadlock.
  auto db = core.store.lock();
  auto found = store::get_room(*db, room_id);
  if (!found) return std::unexpected(found.error());
  // A room deleted since the check is no longer wanted, which is a quiet no and not an error.
  if (!*found) return false;
  return automatic_start_allowed(core, **found);
}

// The proxy travels beside the arguments because the process launcher takes it separately. It
// stays at its default when the source is a handed-on connection.
struct Arguments {
  std::vector<std::string> args;
  recorder::FfmpegProxy proxy;
};

base::Result<Arguments> recording_arguments(const model::Room& room,
                                            const model::ResolveResult& result,
                                            const fs::path& output,
                                            const model::Settings& effective) {
  // The check's kept connection, when it handed one on, is the source.
  const bool handed = !result.handed_stream_url.empty();
  // Either address has to pass the gate before it reaches the command line. A refusal ends the
  // start while no row has been written yet.
  auto gated = recorder::gate_stream_url(handed ? result.handed_stream_url : result.stream_url);
  if (!gated) return std::unexpected(gated.error());
  auto built = recorder::part_arguments(result.platform, *gated, output, effective,
                                        core::part_referer(room));
  if (!built) return std::unexpected(built.error());
  Arguments out;
  out.args = std::move(built->args);
  // The kept connection already went through the proxy; the loopback
  // address it is read at never does.
  if (!handed) {
    auto proxy = recorder::stream_ffmpeg_proxy(result.platform, built->proxy);
    if (!proxy) return std::unexpected(proxy.error());
    out.proxy = std::move(*proxy);
  }
  return out;
}

// Closes a row that was written for a start that then failed.
void fail_started_row(core::CoreState& core, const std::string& recording_id,
                      const std::string& room_id, const std::string& text) {
  // Both results are dropped because the caller is already returning the failure that matters. One
  // lock covers the two writes, so no other user of the store gets in between them.
  auto db = core.store.lock();
  (void)store::finish_recording(*db, recording_id, "录制失败", 0, text);
  (void)store::set_room_status(*db, room_id, "录制失败", text);
}

base::Status insert_row_and_status(core::CoreState& core, const model::Recording& row) {
  // One transaction: a row '录制中' without the room's status (or the
  // reverse) would show a recording that has no process.
  auto db = core.store.lock();
  auto tx = store::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = store::insert_recording(*db, row); !st) return st;
  if (auto st = store::set_room_status(*db, row.room_id, "录制中", ""); !st) return st;
  return store::commit(*tx);
}

}  // namespace

// Decides from the row it is given, so the answer is only as fresh as that row; still_wanted reads
// a new one for this reason. A stop request wins over everything else, then the program's exit and
// the room's own switch, and last the watch window, which is judged in local time.
bool automatic_start_allowed(core::CoreState& core, const model::Room& room) {
  std::lock_guard lock(core.stop_holds.mutex);
  if (core::has_stop_request(core.stop_holds.value, room.id)) return false;
  if (core.exiting.load() || !room.auto_record) return false;
  return core::watch_window_open(room, core::local_date_time(core.clock->system_now()));
}

// Applies two different limits. Available space below the reserve blocks the start; space above
// the reserve that falls short of the predicted need only logs a warning. With a reserve of 5 GB,
// 3 GB available is refused, while 12 GB judged insufficient still starts. `effective` is also an
// output: its `record_dir` becomes the fallback folder when that is chosen. The predicted bytes
// are returned for the recording's entry.
base::Result<std::uint64_t> apply_start_space_rule(const std::shared_ptr<core::CoreState>& core,
                                                   const model::Room& room,
                                                   model::Settings& effective, bool automatic) {
  const core::FreeBytes free = free_bytes_of(*core);
  model::SpacePrediction estimate = core::space_prediction_text(effective, false, free);
  const std::string fallback(base::text::trim(effective.fallback_record_dir));
  // The fallback is considered as soon as the main folder is judged insufficient, even when it is
  // still above the reserve. A blank fallback, or one equal to the main folder, offers nothing new
  // and is skipped.
  if (!estimate.sufficient && effective.low_space_action == "switch" && !fallback.empty() &&
      fallback != effective.record_dir) {
    std::error_code ec;
    // The fallback is created before its space is estimated, so the estimate is made on a folder
    // that exists.
    fs::create_directories(fallback, ec);
    if (ec) return base::fail(ec.message());
    model::Settings switched = effective;
    switched.record_dir = fallback;
    model::SpacePrediction second = core::space_prediction_text(switched, true, free);
    // The fallback has to reach the reserve, not the whole predicted need. If it does not,
    // settings and estimate stay those of the main folder, and the test below judges them.
    if (second.available_bytes >= second.reserve_bytes) {
      effective = std::move(switched);
      estimate = std::move(second);
    }
  }
  if (estimate.available_bytes < estimate.reserve_bytes) {
    const std::string message =
        fmt::format("磁盘剩余空间仅 {}，低于设置的 {:.1f} GB 安全线，已阻止新录制。",
                    core::format_size(estimate.available_bytes), effective.min_free_space_gb);
    store::log_room_event(core->store, "error", "disk_block", room, message, "");
    // A manual start notifies every time. An automatic one would repeat the message at each check
    // of a full disk, so it notifies only on the first failed check in a row; the event above is
    // logged either way.
    if (!automatic || first_failed_check_in_row(*core, room.id)) {
      notify::notify_event(core, room, "fail", "磁盘空间不足", message);
    }
    return base::fail(message);
  }
  if (estimate.sufficient) {
    store::log_room_event(core->store, "info", "space_prediction", room,
                          fmt::format("空间预测通过：预计需要 {}，当前可用 {}。{}",
                                      core::format_size(estimate.predicted_required_bytes),
                                      core::format_size(estimate.available_bytes),
                                      estimate.will_switch ? "已使用备用目录" : ""),
                          estimate.directory);
  } else {
    store::log_room_event(
        core->store, "warning", "space_prediction", room,
        fmt::format("空间预测警告：预计需要 {}，当前可用 {}；高于安全线，允许开始并持续监控。",
                    core::format_size(estimate.predicted_required_bytes),
                    core::format_size(estimate.available_bytes)),
        estimate.directory);
  }
  return estimate.predicted_required_bytes;
}

namespace {

// The new recording's file, in a folder that exists and has the room the
// settings ask for.
base::Result<fs::path> prepare_output(core::CoreState& core, const model::Room& room,
                                      const model::Settings& effective) {
  // The name is built from `effective`, so apply_start_space_rule must already have settled which
  // folder is used.
  const fs::path output = recorder::unique_output_path(
      recorder::output_path(effective, room, recorder::local_time(std::time(nullptr))));
  const fs::path folder = output.parent_path();
  if (folder.empty()) return base::fail("无法确定录制目录");
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
  }
  // Measured on the file's own folder, which by now exists. This catches space lost since the
  // estimate was made.
  if (auto st =
          notify::check_free_space(free_bytes_or_zero(core, folder), effective.min_free_space_gb);
      !st) {
    return std::unexpected(st.error());
  }
  return output;
}

// The running-recording entry of the new recording, before its process.
std::shared_ptr<core::ActiveTask> new_recording_entry(
    core::CoreState& core, const model::Room& room, const model::ResolveResult& result,
    const model::Settings& effective, const fs::path& output, const std::string& start_token,
    std::uint64_t predicted) {
  // The entry is still private to the starting thread, so its plain fields are filled without a
  // lock. `pid` and `progress` are missing until the process runs.
  auto cells = std::make_shared<core::ActiveTask>();
  // One limit goes to two places: the recording's description, and the task itself.
  const std::uint64_t limit = core::duration_limit_from_hours(effective.max_hours);
  model::ActiveRecording& rec = cells->recording;
  rec.recording_id = base::ids::new_uuid_v4();
  rec.room_id = room.id;
  rec.room_name = room.name;
  rec.output = output.string();
  rec.started_at = base::timefmt::now_rfc3339();
  rec.predicted_required_bytes = predicted;
  rec.segment_enabled = effective.segment_enabled;
  rec.segment_seconds = effective.segment_seconds;
  rec.max_recording_seconds = limit;
  // Status and label are set as a pair from the same setting and have to stay in step.
  rec.health_status = effective.stall_recovery_enabled ? "grace" : "disabled";
  rec.health_label = effective.stall_recovery_enabled ? "启动宽限期" : "健康监控未开启";
  cells->start_token = start_token;
  cells->page_url = core::live_page_address(room, result);
  cells->live_session_id = result.live_session_id;
  cells->duration_limit_seconds = limit;
  cells->health = recorder::health_tracker_new(core::FileObservation{output.string(), 0, false},
                                               core.schedule_now());
  {
    // `current_file` is a shared object of its own, later given to the readers and the session, so
    // its path is written under its own mutex even here.
    std::lock_guard lock(cells->current_file->mutex);
    cells->current_file->path = output.string();
  }
  return cells;
}

// The recordings row written before the process starts.
model::Recording initial_row(const model::Room& room, const model::ResolveResult& result,
                             const model::ActiveRecording& rec, const fs::path& output) {
  // The row reuses the entry's id and start time, so later updates by recording id, such as the
  // one in fail_started_row, reach this row. `parts` starts with the first file.
  model::Recording row;
  row.id = rec.recording_id;
  row.room_id = room.id;
  row.room_name = room.name;
  row.platform = result.platform;
  row.file_path = output.string();
  row.started_at = rec.started_at;
  row.status = "录制中";
  row.integrity_status = "待检测";
  row.parts = {output.string()};
  return row;
}

// Describes the first part. The start is kept both as wall-clock text and as a monotonic count,
// and both are taken shortly before the process is launched.
recorder::PartContext initial_part(core::CoreState& core, const model::ActiveRecording& rec,
                                   const fs::path& output, const model::Settings& effective) {
  recorder::PartContext context;
  context.recording_id = rec.recording_id;
  context.output = output;
  context.segmented = effective.segment_enabled;
  context.spawned_at = base::timefmt::now_rfc3339();
  context.spawned_monotonic_ns = recorder::core_monotonic_ns(core);
  context.reason = "initial";
  return context;
}

// Everything the recording session needs of the start.
struct StartedProcess {
  // Carries what belongs to the process as one value that is moved, leaving the child and its
  // reader handles with a single owner.
  os::Child child;
  std::shared_ptr<core::ProgressState> progress;
  recorder::ReaderHandles readers;
};

// Gives the session the child, the readers, the shared task and the claimed source keys together
// with the token that owns them. After this call the starting thread no longer controls the
// process.
void hand_to_session(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                     const model::ResolveResult& result, const model::Settings& effective,
                     const std::string& ffmpeg, bool hybrid, bool automatic,
                     const std::shared_ptr<core::ActiveTask>& cells, StartedProcess process,
                     const recorder::PartContext& context, const fs::path& output,
                     const std::vector<std::string>& source_keys, const std::string& start_token) {
  recorder::SessionStart start;
  start.readers = std::move(process.readers);
  start.recording_id = cells->recording.recording_id;
  start.room = room;
  start.settings = effective;
  start.resolved = result;
  // The kept connection is the first process's alone.
  start.resolved.handed_stream_url.clear();
  start.ffmpeg = ffmpeg;
  start.hybrid_fragmented = hybrid;
  start.automatic = automatic;
  start.child = std::move(process.child);
  start.progress = process.progress;
  start.context = context;
  start.current = cells->current_file;
  start.output = output;
  start.claimed_sources = source_keys;
  start.claim_owner = start_token;
  start.cells = cells;
  // A restart asked for during the stop begins a new, manual recording.
  start.box_start_recording = [weak = std::weak_ptr<core::CoreState>(core)](
                                  const model::Room& room,
                                  const model::ResolveResult& resolved) -> base::Status {
    auto alive = weak.lock();
    if (!alive) return base::fail("程序正在退出");
    return box_start_recording(alive, room, resolved, false)();
  };
  recorder::spawn_recording_session(core, std::move(start));
}

}  // namespace

// Success does not always mean that a recording was started. A room that is already recording, and
// an automatic start that is no longer wanted, both return success without starting anything. The
// failure returns do not release `source_keys`; the keys pass to the session only at the end of a
// full start.
base::Status launch_recording_task(const std::shared_ptr<core::CoreState>& core,
                                   const model::Room& room, const model::ResolveResult& result,
                                   const std::vector<std::string>& source_keys,
                                   const std::string& start_token, bool automatic) {
  if (core->exiting.load()) return base::fail(std::string(kExitingNoStartText));
  {
    std::lock_guard lock(core->active_recordings.mutex);
    if (core->active_recordings.value.contains(room.id)) return {};
  }
  auto loaded = effective_settings_of(*core, room);
  if (!loaded) return std::unexpected(loaded.error());
  model::Settings effective = std::move(*loaded);
  if (auto st = notify::check_directory_writable(effective.record_dir); !st) return st;
  // May replace `effective.record_dir` with the fallback, so it has to run before the output path
  // and the arguments are built from these settings.
  auto predicted = apply_start_space_rule(core, room, effective, automatic);
  if (!predicted) return std::unexpected(predicted.error());
  auto ffmpeg = core::ffmpeg_path(effective);
  if (!ffmpeg) return std::unexpected(ffmpeg.error());

  auto prepared = prepare_output(*core, room, effective);
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path output = std::move(*prepared);
  if (automatic) {
    // Settings, space and folder checks take time, during which the user may have stopped the room
    // or its watch window may have closed. A manual start skips this question.
    auto wanted = still_wanted(*core, room.id);
    if (!wanted) return std::unexpected(wanted.error());
    if (!*wanted) return {};
  }
  store::log_room_event(core->store, "info", "record_preflight", room,
                        "录制前检查通过：目录可写、磁盘空间及录制组件正常", "");
  // Stays true for formats other than mp4, so only an mp4 recording whose ffmpeg lacks the muxer
  // support gets the faststart flags below.
  bool hybrid = true;
  if (effective.record_format == "mp4") {
    auto supported = recorder::mp4_muxer_supports_hybrid_fragmented(*core, *ffmpeg);
    if (!supported) return std::unexpected(supported.error());
    hybrid = *supported;
  }
  auto arguments = recording_arguments(room, result, output, effective);
  if (!arguments) return std::unexpected(arguments.error());
  if (!hybrid) recorder::use_faststart_movflags(arguments->args);
  if (automatic) {
    // Asked a second time because the muxer probe and the building of the arguments came after the
    // first answer. Nothing has been written to the recordings table yet, so leaving here needs no
    // cleanup.
    auto wanted = still_wanted(*core, room.id);
    if (!wanted) return std::unexpected(wanted.error());
    if (!*wanted) return {};
  }
  // The last exit that needs no cleanup; once the row is inserted, a failed start has to close it.
  if (core->exiting.load()) return base::fail(std::string(kExitingCancelledText));

  auto cells = new_recording_entry(*core, room, result, effective, output, start_token, *predicted);
  // A reference into `cells`, so the pid set further down lands in the shared entry.
  model::ActiveRecording& rec = cells->recording;
  if (auto st = insert_row_and_status(*core, initial_row(room, result, rec, output)); !st)
    return st;
  const recorder::PartContext context = initial_part(*core, rec, output, effective);

  // The exit may have begun while the row was being written. The row and the room now say that
  // recording is under way, so both are set to failed before returning.
  if (core->exiting.load()) {
    fail_started_row(*core, rec.recording_id, room.id, std::string(kExitingCancelledText));
    return base::fail(std::string(kExitingCancelledText));
  }
  // An ignored proxy is only reported; the recording goes on without it.
  if (arguments->proxy.ignored) {
    store::log_room_event(core->store, "warning", recorder::kProxyIgnoredEvent, room,
                          recorder::kProxyIgnoredMessage, "");
  }
  // The process input goes into the task's `stdin_holder`, which is what the disk guard later uses
  // to stop this recording.
  auto child = recorder::launch_recording_process(*ffmpeg, arguments->args, arguments->proxy,
                                                  cells->stdin_holder);
  // The task is not in the active map yet, so closing the row is all there is to undo.
  if (!child) {
    fail_started_row(*core, rec.recording_id, room.id, std::string(kSpawnFailedText));
    return base::fail(std::string(kSpawnFailedText));
  }
  // Set before the task is published, while no other thread can see it; after that, `recording` is
  // read under the active-recordings mutex.
  rec.pid = static_cast<std::uint32_t>(child->pid());
  auto progress =
      core::new_progress_state(result.platform, effective.record_format, core->clock->now());
  {
    std::lock_guard lock(cells->progress_mutex);
    cells->progress = progress;
  }
  {
    // From here on other parts of the program, such as a disk guard pass, can find and stop the
    // recording, so the pid and the progress have to be in place already.
    std::lock_guard lock(core->active_recordings.mutex);
    core->active_recordings.value.insert_or_assign(room.id, cells);
  }
  store::log_room_event(
      core->store, "info", "record_start", room,
      result.platform == "tiktok" ? "TK 录制连接已启动，正在确认实际写入" : "录制任务已经开始",
      fmt::format("{} | {} | {}", effective.quality, effective.record_format, output.string()));

  StartedProcess process;
  // The pipes are moved out of `child` first, because the child itself is moved into `process` a
  // few lines below. Draining them early also keeps ffmpeg from blocking on a full pipe.
  process.readers =
      spawn_process_readers(core, std::move(child->stdout_pipe()), std::move(child->stderr_pipe()),
                            cells, progress, context, cells->current_file, 0);
  recorder::spawn_duration_limit_watch(core, room.id, rec.recording_id, cells);
  notify::notify_start_task(core, room, result.platform, effective.quality,
                            effective.record_format);
  process.child = std::move(*child);
  process.progress = progress;
  // `process` is moved away here, so every step that needs the child or its readers has to come
  // before this call.
  hand_to_session(core, room, result, effective, *ffmpeg, hybrid, automatic, cells,
                  std::move(process), context, output, source_keys, start_token);
  // Product tracking goes beside the recording on a task of its own; it
  // never holds the start up.
  core::background_tasks().spawn(
      "product-autostart", [core, room, recording_id = rec.recording_id](std::stop_token) {
        product::sessions::run_product_autostart(core, room, recording_id);
      });
  return {};
}

// Tests what can be known without resolving the stream: ffmpeg, the detection helper, a writable
// folder and the safety line. It makes no prediction of the space needed, so a pass here does not
// rule out a refusal by apply_start_space_rule.
base::Status check_recording_prerequisites(core::CoreState& core, const model::Room& room) {
  auto loaded = effective_settings_of(core, room);
  if (!loaded) return std::unexpected(loaded.error());
  const model::Settings& effective = *loaded;
  if (!core::ffmpeg_path(effective)) return base::fail("录制组件不可用，请检查安装是否完整");
  const std::string platform = resolve::detect_platform(room.source);
  // The five platforms listed do without the helper program. Others, such as "tiktok", fail here
  // at once if it is not installed.
  const bool needs_helper = platform != "direct" && platform != "wechat" && platform != "unknown" &&
                            platform != "bilibili" && platform != "pinduoduo";
  if (needs_helper && !os::sidecar_path("linkscout")) {
    return base::fail("直播检测组件缺失，请重新安装软件");
  }
  if (auto st = notify::cached_directory_write_check(core, effective.record_dir); !st) return st;
  auto enough = notify::check_free_space(free_bytes_or_zero(core, effective.record_dir),
                                         effective.min_free_space_gb);
  if (enough) return {};
  // Without a usable fallback, the main folder's shortage is the answer, with its own message.
  if (effective.low_space_action != "switch" ||
      base::text::trim(effective.fallback_record_dir).empty()) {
    return enough;
  }
  // The fallback has to pass both tests, writable and above the line, since the recording would be
  // made there.
  if (auto st = notify::cached_directory_write_check(core, effective.fallback_record_dir); !st)
    return st;
  return notify::check_free_space(free_bytes_or_zero(core, effective.fallback_record_dir),
                                  effective.min_free_space_gb);
}

}  // namespace plumacast::control
