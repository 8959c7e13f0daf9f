// Recordings driven from a shell. `record-part`: one ffmpeg process of a
// recording (the recordings row, the active entry, the readers, the
// synchroniser and the duration watcher, as the recording start builds
// them), one JSON line at the end. `record`: a whole recording of a stored
// room from its start to its finishing, with the stops and starts of the
// program on standard input.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "plumacast/base/ids.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/active_entries.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/process_tasks.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"
#include "plumacast/store/store.hpp"

namespace harness {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One command carries a single ffmpeg process through its life step by step; the other starts a
// whole session through start_recording_command and watches it. In the first, the recordings row
// is stored before the launch, the entry joins the active recordings after it, and leaves once the
// readers have ended and the files are registered. The second polls until the room is no longer
// starting, active or finishing, then waits for background tasks. Stop requests meet in the active
// entry, whose cause, phase and stdin holder are shared between threads.
std::atomic<bool> g_terminate{false};

// Very little is allowed inside a signal handler. Storing to a lock-free atomic is, stopping a
// process with its locks and writes is not, so wait_for_part_exit picks the flag up at its next
// poll.
void on_term(int) {
  g_terminate.store(true);
}

// The core's view of the program around it, reduced to the data folder. exit does nothing, so a
// core that asks to quit does not end the harness; the commands end by returning.
class RecordApp : public plumacast::core::AppHandle {
 public:
  explicit RecordApp(fs::path data) : data_(std::move(data)) {}
  void exit(int) override {}
  fs::path app_data_dir() const override { return data_; }

 private:
  fs::path data_;
};

// Prints the error as failed() does, for the steps of `record-part` that
// answer none once it is printed.
std::nullopt_t report_part_error(std::string_view message) {
  // The exit code from failed is dropped here. The returned nullopt converts to an empty optional
  // of whichever type the caller returns, so one helper serves all the steps.
  failed(message);
  return std::nullopt;
}

// The options of `record-part`.
struct RecordPartOptions {
  fs::path data;
  std::string room_id, url;
  // A segment length of 0 keeps the one from the settings; the limit is passed on to the active
  // entry as given.
  std::uint64_t limit = 0, segment_seconds = 0;
  // A negative value means "not given", because 0 is a usable request: it asks for the stop at the
  // first poll.
  double stop_after = -1;
  // Stops once this much media is written, so a test asks for what it
  // checks rather than for wall time a busy machine may spend elsewhere;
  // --stop-after then only bounds the wait.
  double stop_after_media = -1;
};

// None once the error is printed.
std::optional<RecordPartOptions> parse_record_part_options(const std::vector<std::string>& args) {
  RecordPartOptions options;
  // Kept as an optional during parsing, so that a missing --data can be told from one that was
  // given.
  std::optional<fs::path> data;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    // The number conversions throw for text without a number and for values out of range. One
    // catch serves them all, and its message names the option.
    try {
      if (k == "--data")
        data = v;
      else if (k == "--room")
        options.room_id = v;
      else if (k == "--url")
        options.url = v;
      else if (k == "--limit")
        options.limit = std::stoull(v);
      else if (k == "--stop-after")
        options.stop_after = std::stod(v);
      else if (k == "--stop-after-media")
        options.stop_after_media = std::stod(v);
      else if (k == "--segment-seconds")
        options.segment_seconds = std::stoull(v);
      else
        return report_part_error("unknown option " + k);
    } catch (...) {
      return report_part_error("bad value for " + k);
    }
  }
  // The loop stops short of a last word that has no partner, so an option without its value shows
  // up only as an odd count here.
  if (args.size() % 2 != 0 || !data || options.room_id.empty() || options.url.empty()) {
    return report_part_error("expected --data DIR --room ID --url URL");
  }
  options.data = *data;
  return options;
}

// The zeroed struct means no flags and an empty mask; without SA_RESTART a blocking system call
// may return early when a signal comes. The handler stays installed, so a second interrupt sets
// the flag again and does not end the program by itself.
void catch_record_part_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// None once the error is printed.
std::shared_ptr<plumacast::core::CoreState> open_record_part_core(const fs::path& data) {
  // Migration comes first because the core takes over the opened store. The folder given as the
  // second argument is the same one run_record uses.
  auto opened =
      plumacast::store::migrate_database(data / "plumacast.db", (data / "recordings").string());
  if (!opened) {
    failed(opened.error().message);
    return nullptr;
  }
  return plumacast::core::new_core_state(std::make_shared<RecordApp>(data), std::move(*opened));
}

// The stored room and the settings it records with.
struct PartTarget {
  plumacast::model::Room room;
  plumacast::model::Settings settings;
};

// None once the error is printed.
std::optional<PartTarget> load_part_target(plumacast::core::CoreState& core,
                                           const RecordPartOptions& options) {
  PartTarget target;
  {
    // One lock spans both reads, so no other user of this store can change the room or the
    // settings between them. It ends with the block, before the slower steps that follow.
    auto store = core.store.lock();
    auto found = plumacast::store::get_room(*store, options.room_id);
    if (!found) return report_part_error(found.error().message);
    // The lookup worked but found no such room, which is a different case from the store error
    // above.
    if (!*found) return report_part_error("主播不存在");
    target.room = **found;
    auto global = plumacast::store::load_settings(*store);
    if (!global) return report_part_error(global.error().message);
    // What the process records with is worked out from the global settings and the room together,
    // so the global record alone is not kept.
    target.settings = plumacast::model::effective_settings(*global, target.room);
  }
  // Segments shorter than the settings allow, for tests that cannot wait
  // a minute per segment.
  if (options.segment_seconds > 0) target.settings.segment_seconds = options.segment_seconds;
  return target;
}

// The ffmpeg process to start: program, output file (its folder made),
// arguments and proxy.
struct PartCommand {
  fs::path ffmpeg;
  fs::path output;
  std::vector<std::string> args;
  plumacast::recorder::FfmpegProxy proxy;
};

// None once the error is printed.
std::optional<PartCommand> build_part_command(plumacast::core::CoreState& core,
                                              const PartTarget& target, const std::string& url) {
  const auto& [room, settings] = target;
  // The URL, the program and the muxer are checked before the folder is made, so a refusal at one
  // of them leaves nothing on disk. From here on the gated URL is used, not the raw one.
  auto gated = plumacast::recorder::gate_stream_url(url);
  if (!gated) return report_part_error(gated.error().message);
  auto ffmpeg = plumacast::core::ffmpeg_path(settings);
  if (!ffmpeg) return report_part_error(ffmpeg.error().message);
  // The answer belongs to one particular ffmpeg, so the question can be asked only once the path
  // is settled.
  auto hybrid = plumacast::recorder::mp4_muxer_supports_hybrid_fragmented(core, *ffmpeg);
  if (!hybrid) return report_part_error(hybrid.error().message);

  PartCommand command;
  command.ffmpeg = *ffmpeg;
  // The path is settled once, here. The arguments, the row, the active entry and the part context
  // all take it from command.output, so they name the same file.
  command.output = plumacast::recorder::unique_output_path(plumacast::recorder::output_path(
      settings, room, plumacast::recorder::local_time(std::time(nullptr))));
  // With an error code the call reports a failure instead of throwing, and a folder that exists
  // already is not an error. The folder must be there before the launch, as ffmpeg does not create
  // it.
  std::error_code ec;
  fs::create_directories(command.output.parent_path(), ec);
  if (ec) return report_part_error("无法创建录制目录：" + ec.message());
  command.args = plumacast::recorder::ffmpeg_args(*gated, command.output, settings, room.source);
  // ffmpeg_args is not told what this ffmpeg can do, so its list is adjusted afterwards for a
  // muxer without hybrid fragmentation.
  if (!*hybrid) plumacast::recorder::strip_hybrid_fragmented(command.args);
  command.proxy = plumacast::recorder::ffmpeg_proxy(settings.proxy);
  return command;
}

// The recordings row, "录制中"; none once the error is printed.
std::optional<plumacast::model::Recording> insert_part_recording(plumacast::core::CoreState& core,
                                                                 const plumacast::model::Room& room,
                                                                 const PartCommand& command) {
  // The id is made here and carried by the active entry, the part context and the duration watch,
  // which ties them to this row.
  plumacast::model::Recording rec;
  rec.id = plumacast::base::ids::new_uuid_v4();
  rec.room_id = room.id;
  rec.room_name = room.name;
  rec.platform = room.platform;
  rec.file_path = command.output.string();
  rec.started_at = plumacast::base::timefmt::now_rfc3339();
  rec.status = "录制中";
  // The list of parts starts with the same path as file_path.
  rec.parts = {command.output.string()};
  {
    auto store = core.store.lock();
    if (auto st = plumacast::store::insert_recording(*store, rec); !st)
      return report_part_error(st.error().message);
  }
  // The store lock ended with the block above, so it is not held while log_room_event works on
  // core.store.
  if (command.proxy.ignored) {
    plumacast::store::log_room_event(core.store, "warning", plumacast::recorder::kProxyIgnoredEvent,
                                     room, plumacast::recorder::kProxyIgnoredMessage, "");
  }
  return rec;
}

// The active entry of the recording, not yet among the active recordings.
std::shared_ptr<plumacast::core::ActiveTask> new_part_cells(const plumacast::model::Recording& rec,
                                                            const plumacast::model::Room& room,
                                                            const fs::path& output,
                                                            std::uint64_t limit) {
  // Built before the launch because launch_recording_process is handed its stdin_holder. The pid
  // is known only afterwards, so make_part_active adds it together with the progress.
  auto cells = std::make_shared<plumacast::core::ActiveTask>();
  cells->recording.recording_id = rec.id;
  cells->recording.room_id = room.id;
  cells->recording.room_name = room.name;
  cells->recording.output = output.string();
  cells->recording.started_at = rec.started_at;
  cells->duration_limit_seconds = limit;
  return cells;
}

plumacast::recorder::PartContext part_context_for(plumacast::core::CoreState& core,
                                                  const plumacast::model::Recording& rec,
                                                  const fs::path& output,
                                                  const plumacast::model::Settings& settings) {
  // Filled in right before the launch, so both spawn times lie slightly ahead of the real start of
  // the process. They give the same moment on two clocks, the core's monotonic one and the wall
  // clock.
  plumacast::recorder::PartContext ctx;
  ctx.recording_id = rec.id;
  ctx.output = output;
  ctx.segmented = settings.segment_enabled;
  ctx.spawned_monotonic_ns = plumacast::recorder::core_monotonic_ns(core);
  ctx.spawned_at = plumacast::base::timefmt::now_rfc3339();
  return ctx;
}

// The running process's pid and progress in the entry, and the entry among
// the active recordings.
void make_part_active(plumacast::core::CoreState& core, const std::string& room_id,
                      const std::shared_ptr<plumacast::core::ActiveTask>& cells,
                      const std::shared_ptr<plumacast::core::ProgressState>& progress,
                      const plumacast::os::Child& child) {
  // The pid and the progress go in before the entry is put into the map, so a thread that finds it
  // there sees both. The two locks are taken one after the other and never together, which leaves
  // no lock order to keep.
  cells->recording.pid = static_cast<std::uint32_t>(child.pid());
  {
    std::lock_guard lock(cells->progress_mutex);
    cells->progress = progress;
  }
  {
    std::lock_guard lock(core.active_recordings.mutex);
    core.active_recordings.value[room_id] = cells;
  }
}

// Waits for the exit; a stop request writes "q" and waits at most 20 s
// more before the process is killed. True when it was killed.
bool wait_for_part_exit(plumacast::os::Child& child, plumacast::core::ActiveTask& cells,
                        plumacast::core::ProgressState& progress,
                        const RecordPartOptions& options) {
  // Polls every 100 ms, because a stop may come from four sides: a signal, enough media, the time
  // limit, or another thread that sets the entry's stop cause.
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> stop_sent;
  while (!child.wait_for(100ms)) {
    // Media time is kept in microseconds, so --stop-after-media 2.5 is reached at 2500000. A
    // negative option switches the test off.
    const bool enough_media =
        options.stop_after_media >= 0 &&
        static_cast<double>(progress.copy().media_time_us) >= options.stop_after_media * 1e6;
    // Once one of these holds it stays true or is asked again each round, which is why the sending
    // below is guarded by stop_sent.
    const bool asked =
        g_terminate.load() || enough_media ||
        (options.stop_after >= 0 && std::chrono::steady_clock::now() - began >=
                                        std::chrono::duration<double>(options.stop_after));
    // The stop is sent once. Later rounds only watch the deadline.
    if (asked && !stop_sent) {
      // Phases 0, 3 and 4 give way to 1; with another value the phase is left as it stands.
      std::uint8_t phase = cells.stop_phase.load();
      if (phase == 0 || phase == 3 || phase == 4) cells.stop_phase = 1;
      // exchange stores the manual cause even over one set earlier, unlike the disk stop in
      // act_on_line, which gives way to an earlier cause.
      cells.stop_cause.exchange(static_cast<std::uint8_t>(plumacast::core::StopCause::manual));
      (void)plumacast::core::stop_recording_process_timed(cells.stdin_holder);
      // Read after the stop call has returned, so the time spent in that call does not shorten the
      // wait.
      stop_sent = std::chrono::steady_clock::now();
    }
    // Another thread has claimed the stop, for example the duration watch. The same deadline then
    // applies, counted from the round that first sees the cause.
    if (cells.stop_cause.load() != 0 && !stop_sent) stop_sent = std::chrono::steady_clock::now();
    // With the stop sent at 5.0 s, the kill comes at the first poll after 25.0 s. A process that
    // exits sooner ends the loop condition and the function returns false.
    if (stop_sent && std::chrono::steady_clock::now() - *stop_sent > 20s) {
      child.kill_and_wait();
      return true;
    }
  }
  return false;
}

// What the end of the process left: its exit, the synchroniser's result
// and the final registration's.
struct RecordPartEnd {
  plumacast::os::ExitStatus status;
  plumacast::recorder::TimelineSyncResult synced;
  plumacast::base::Status final_pass;
};

// The readers and the synchroniser end, the part is registered a last time
// and the entry leaves the active recordings.
RecordPartEnd end_record_part(plumacast::core::CoreState& core, const std::string& room_id,
                              const plumacast::os::Child& child, plumacast::core::ActiveTask& cells,
                              plumacast::recorder::ReaderHandles& readers,
                              const plumacast::recorder::PartContext& ctx,
                              plumacast::core::ProgressState& progress,
                              plumacast::core::CurrentFile& current) {
  // These steps depend on their order: the process has exited, the readers run dry, the
  // synchroniser gives its result, that result feeds the last registration, and only then does the
  // entry go.
  RecordPartEnd end;
  // When the child has no status to give, a default one stands in, so the result line still has an
  // exit code.
  end.status = child.status().value_or(plumacast::os::ExitStatus{});
  cells.stop_phase = 2;
  // The process is gone, so the readers come to the end of its pipes and can be joined. After this
  // none of them is still at work when the synchroniser is asked to finish.
  readers.join_readers();
  end.synced = readers.timeline.finish();
  // The result can be an error, a success without a state or a success with one. The first two
  // give an empty state. In the third the state is moved out, so later code may ask end.synced for
  // success or error but not for its content.
  plumacast::recorder::RegistrationState state = end.synced && *end.synced
                                                     ? std::move(**end.synced)
                                                     : plumacast::recorder::RegistrationState{};
  // Runs even when the synchroniser failed, so the files are still registered; the two outcomes
  // are kept apart in the result.
  end.final_pass =
      plumacast::recorder::register_part_final(core, ctx, progress, state, current, true);
  {
    // The entry is kept until the registration is over, so the room counts as recording up to that
    // point. The caller's shared pointer keeps the object alive after the erase.
    std::lock_guard lock(core.active_recordings.mutex);
    core.active_recordings.value.erase(room_id);
  }
  cells.stop_phase = 5;
  return end;
}

// The one JSON line of `record-part`. The recording row stays as the
// stoppers left it: closing it is the session's end, not this one
// process's.
void print_record_part_result(const plumacast::model::Recording& rec, const fs::path& output,
                              const RecordPartEnd& end, bool forced,
                              const plumacast::core::ProgressData& d,
                              const plumacast::core::ActiveTask& cells,
                              const plumacast::recorder::ReaderHandles& readers) {
  // Listed at the very end, because a segmented recording adds files as it goes and the output
  // path alone would not show them.
  plumacast::base::json::Value files = plumacast::base::json::Value::array();
  for (const auto& f : plumacast::recorder::list_recording_files(output))
    files.push_back(f.string());
  plumacast::base::json::Value tail = plumacast::base::json::Value::array();
  // The readers have been joined by now, so this copy holds the last lines ffmpeg wrote.
  for (const auto& line : readers.tail->copy()) tail.push_back(line);
  plumacast::base::json::Value out = plumacast::base::json::Value::object();
  out["recording_id"] = rec.id;
  out["output"] = output.string();
  out["files"] = files;
  // One number serves for both ways to end, a normal exit and a signal; "forced" tells whether
  // this command did the killing.
  out["exit_code"] = end.status.code_or_signal();
  out["forced"] = forced;
  out["media_time_us"] = d.media_time_us;
  out["frames"] = d.frame_count;
  out["written_size"] = d.written_size;
  out["non_monotonic"] = d.warnings.non_monotonic;
  out["timestamp_jumps"] = d.warnings.timestamp_jumps;
  out["corrupt_packets"] = d.warnings.corrupt_packets;
  out["burst"] = d.warnings.burst;
  out["stop_cause"] = cells.stop_cause.load();
  // An empty text stands for success in both error fields, so the line has the same keys whatever
  // happened.
  out["sync_error"] = end.synced ? "" : end.synced.error().message;
  out["final_pass_error"] = end.final_pass ? "" : end.final_pass.error().message;
  out["log_tail"] = tail;
  std::cout << plumacast::base::json::to_string(out) << std::endl;
}

// The helpers print their own errors, so an empty answer only has to be turned into kFailed. The
// row is inserted late, after all that can be refused beforehand, so a bad URL or a missing ffmpeg
// leaves no recording in the database.
int run_record_part(const std::vector<std::string>& args) {
  const auto options = parse_record_part_options(args);
  if (!options) return kFailed;
  // Done ahead of the slow steps: a signal that arrives during the preparation is remembered and
  // leads to a stop at the first poll after the launch.
  catch_record_part_signals();
  auto core = open_record_part_core(options->data);
  if (!core) return kFailed;
  const auto target = load_part_target(*core, *options);
  if (!target) return kFailed;
  // Both names refer into target, which therefore has to stay in scope to the end.
  const auto& [room, settings] = *target;
  auto command = build_part_command(*core, *target, options->url);
  if (!command) return kFailed;
  const fs::path& output = command->output;
  const auto rec = insert_part_recording(*core, room, *command);
  if (!rec) return kFailed;

  auto cells = new_part_cells(*rec, room, output, options->limit);
  auto progress = plumacast::core::new_progress_state(room.platform, settings.record_format,
                                                      core->clock->now());
  const plumacast::recorder::PartContext ctx = part_context_for(*core, *rec, output, settings);
  auto child = plumacast::recorder::launch_recording_process(command->ffmpeg, command->args,
                                                             command->proxy, cells->stdin_holder);
  // The row already says "录制中", so it must be closed as "失败" here or it would look like a
  // recording still under way. The entry is not in the active map yet, so there is nothing to take
  // out.
  if (!child) {
    auto store = core->store.lock();
    (void)plumacast::store::finish_recording(*store, rec->id, "失败", 0, child.error().message);
    return failed(child.error().message);
  }
  // The entry is in the map before the readers and the duration watch start, so their work on it
  // never concerns a recording that others cannot find.
  make_part_active(*core, room.id, cells, progress, *child);
  auto current = std::make_shared<plumacast::core::CurrentFile>();
  // Both pipes move out of the child. What remains of it serves for waiting, killing and reading
  // the exit status.
  plumacast::recorder::ReaderHandles readers = plumacast::recorder::spawn_process_readers(
      core, std::move(child->stdout_pipe()), std::move(child->stderr_pipe()), cells, progress, ctx,
      current, 0);
  plumacast::recorder::spawn_duration_limit_watch(core, room.id, rec->id, cells);

  // The readers have to be running by now: with nobody emptying its pipes, ffmpeg would block on a
  // full one and never exit.
  const bool forced = wait_for_part_exit(*child, *cells, *progress, *options);
  const RecordPartEnd end =
      end_record_part(*core, room.id, *child, *cells, readers, ctx, *progress, *current);
  print_record_part_result(*rec, output, end, forced, progress->copy(), *cells, readers);
  // The answer is kOk even when ffmpeg failed or was killed; the caller learns that from exit_code
  // and forced in the JSON line.
  return kOk;
}

// One line of standard input of `record`: what a stopper or a start of the
// program does to the room's recording. Unknown lines are reported and
// ignored.
void act_on_line(const std::shared_ptr<plumacast::core::CoreState>& core,
                 const std::string& room_id, const std::string& line) {
  // Errors go to stderr, because stdout carries the JSON lines that a test parses.
  auto report = [](const plumacast::base::Status& st) {
    if (!st) std::cerr << "error: " << st.error().message << std::endl;
  };
  // Returns a shared pointer copied under the lock, so the entry stays alive after the lock is
  // gone even if the session removes it meanwhile.
  auto running = [&]() -> std::shared_ptr<plumacast::core::ActiveTask> {
    std::lock_guard lock(core->active_recordings.mutex);
    auto it = core->active_recordings.value.find(room_id);
    return it == core->active_recordings.value.end() ? nullptr : it->second;
  };
  // The disk guard's claim: the cause only over no cause, then the stop
  // command.
  auto disk_stop = [&](plumacast::core::StopCause cause, std::uint8_t phase) {
    auto task = running();
    if (!task) return report(plumacast::base::fail("该主播当前没有录制任务"));
    std::uint8_t none = 0;
    // The exchange succeeds only while the cause is still 0. If another stop came first, its cause
    // and phase stand and this line does nothing, without an error.
    if (!task->stop_cause.compare_exchange_strong(none, static_cast<std::uint8_t>(cause))) return;
    task->stop_phase = phase;
    (void)plumacast::core::stop_recording_process_timed(task->stdin_holder);
  };
  const std::string_view word = plumacast::base::text::trim(line);
  if (word == "stop") {
    report(plumacast::core::stop_recording_manual(*core, room_id, "main"));
  } else if (word == "shutdown") {
    // Set before the stop, so code that looks at the flag while the recording ends already sees
    // the program as closing.
    core->exiting = true;
    auto stopped = plumacast::core::stop_recording_from_source(*core, "shutdown");
    if (!stopped) report(plumacast::base::fail(stopped.error().message));
  } else if (word == "switch") {
    // Both disk stops send the same command to the process; the cause and the phase stored in the
    // entry are what sets them apart.
    disk_stop(plumacast::core::StopCause::disk_switch, 4);
  } else if (word == "low-space") {
    disk_stop(plumacast::core::StopCause::low_space, 1);
  } else if (word == "start") {
    // A new start counts only while run_record is still waiting. Once it has found the room idle,
    // the command is on its way out.
    report(plumacast::control::start_recording_command(core, room_id));
  } else if (word.starts_with("limit ")) {
    std::uint64_t seconds = 0;
    const std::string_view n = plumacast::base::text::trim(word.substr(6));
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), seconds);
    auto task = running();
    // The whole text must be a number. For "limit 90" nothing is left over and 90 is used; for
    // "limit 90s" parsing ends at the "s", so it is refused. A sign is refused too, as the type is
    // unsigned. "limit" alone never gets here, since trimming takes away the space that the branch
    // asks for.
    if (ec != std::errc() || end != n.data() + n.size()) {
      report(plumacast::base::fail("bad limit: " + std::string(n)));
    } else if (!task) {
      report(plumacast::base::fail("该主播当前没有录制任务"));
    } else {
      // Changes the running entry and not the stored settings, so the next recording does not
      // inherit it.
      task->duration_limit_seconds = seconds;
    }
  } else if (!word.empty()) {
    report(plumacast::base::fail("unknown input: " + std::string(word)));
  }
}

// Whether anything of the room still runs: a start, an active entry or the
// finishing of one of its recordings.
bool room_busy(plumacast::core::CoreState& core, const std::string& room_id,
               std::set<std::string>& recording_ids) {
  {
    // The three places are looked at in the order in which a recording passes through them. The
    // other way round, a room could move on between two looks and be missed in both. Each lock is
    // released before the next is taken.
    std::lock_guard lock(core.starting_rooms.mutex);
    if (core.starting_rooms.value.contains(room_id)) return true;
  }
  bool active = false;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(room_id);
    if (it != core.active_recordings.value.end()) {
      // Finishing is tracked by recording id and not by room, so the id must be noted while the
      // entry is still active. The caller keeps the set between calls, and it grows when the room
      // starts another recording.
      recording_ids.insert(it->second->recording.recording_id);
      active = true;
    }
  }
  if (active) return true;
  // Reached only when the room is neither starting nor active; what remains is to see whether one
  // of the ids noted earlier is still being finished.
  std::lock_guard lock(core.finishing_recordings.mutex);
  for (const auto& id : recording_ids)
    if (core.finishing_recordings.value.contains(id)) return true;
  return false;
}

int run_record(const std::vector<std::string>& args) {
  std::optional<fs::path> data;
  std::string room_id;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--data")
      data = args[i + 1];
    else if (args[i] == "--room")
      room_id = args[i + 1];
    else
      return failed("unknown option " + args[i]);
  }
  // Both options are required, and an odd count means that the last one came without its value.
  if (args.size() % 2 != 0 || !data || room_id.empty()) {
    return failed("expected --data DIR --room ID");
  }
  auto opened =
      plumacast::store::migrate_database(*data / "plumacast.db", (*data / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto core =
      plumacast::core::new_core_state(std::make_shared<RecordApp>(*data), std::move(*opened));
  // The finalizer and the site checks are put into the core before the recording starts, so they
  // are in place when the session needs them.
  plumacast::finish::install_finalizer(*core);
  plumacast::sites::install_site_checks(core);
  // Read once and kept for the active lines. A change to the setting during the run does not show
  // in them.
  bool stall_recovery = false;
  {
    auto store = core->store.lock();
    auto settings = plumacast::store::load_settings(*store);
    if (!settings) return failed(settings.error().message);
    stall_recovery = settings->stall_recovery_enabled;
  }
  // The start the user makes: the room is resolved and launched as the
  // program does it.
  if (auto st = plumacast::control::start_recording_command(core, room_id); !st) {
    return failed(st.error().message);
  }
  // The monitor holds its own reference to the core. It is a jthread, so each way out of this
  // function asks it to stop and waits for it.
  std::jthread monitor(
      [core](std::stop_token stop) { plumacast::recorder::health_monitor(stop, core); });
  // Standard input on a thread of its own; its end closes nothing.
  std::jthread input([core, room_id] {
    for (std::string line; std::getline(std::cin, line);) act_on_line(core, room_id, line);
  });
  // A thread blocked in getline cannot be woken by a stop request, so joining it would hang while
  // stdin stays open. It is detached instead, and it captured core and room_id by value so that it
  // may outlive this function.
  input.detach();

  // The highest event id seen so far; rows up to it have been dealt with.
  std::int64_t last_event = 0;
  std::set<std::string> recording_ids;
  auto print_events = [&] {
    std::vector<plumacast::model::EventLog> rows;
    {
      auto store = core->store.lock();
      auto recent = plumacast::store::recent_event_logs(*store, 200);
      // A failed read leaves the list empty, so this round prints nothing and the next one tries
      // again.
      if (recent) rows = std::move(*recent);
    }
    // The loop below needs rising ids. If the rows come as 7, 6, 5, they are printed as 5, 6, 7
    // and last_event ends at 7. Taken as they came, 7 would raise the mark first and the other two
    // would be skipped.
    std::reverse(rows.begin(), rows.end());
    for (const auto& e : rows) {
      if (e.id <= last_event) continue;
      // Moved on before the room is compared, so events of other rooms are passed over once and
      // not looked at again.
      last_event = e.id;
      if (e.room_id != room_id) continue;
      std::string out;
      plumacast::base::json::Writer w(out);
      w.begin_object();
      w.member("event", e);
      w.end_object();
      std::cout << out << std::endl;
    }
  };
  // The entries are gathered under the lock and printed after it, so a slow reader of stdout
  // cannot hold up the threads that need the active recordings.
  auto print_active = [&] {
    std::vector<plumacast::model::ActiveRecording> entries;
    {
      std::lock_guard lock(core->active_recordings.mutex);
      entries =
          plumacast::core::active_recording_entries(core->active_recordings.value, stall_recovery,
                                                    static_cast<std::int64_t>(std::time(nullptr)));
    }
    for (const auto& a : entries) {
      if (a.room_id != room_id) continue;
      std::string out;
      plumacast::base::json::Writer w(out);
      w.begin_object();
      w.member("active", a);
      w.end_object();
      std::cout << out << std::endl;
    }
  };
  // Due at once, so the first round already prints an active line if the entry is there.
  auto next_active = std::chrono::steady_clock::now();
  while (room_busy(*core, room_id, recording_ids)) {
    print_events();
    if (std::chrono::steady_clock::now() >= next_active) {
      print_active();
      // Adds to the planned time and not to the current one, so delays do not pile up: a line due
      // at 1.0 s and printed at 1.05 s is followed by one due at 2.0 s.
      next_active += 1s;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Events may have been written after the last round printed and before the room was found idle;
  // this catches them.
  print_events();
  // Only asks; the thread is joined when monitor goes out of scope at the return.
  monitor.request_stop();
  core->exiting = true;
  // Whatever the sessions left running in the background ends first.
  if (!plumacast::core::background_tasks().wait_idle_for(60s))
    return failed("background tasks still running");
  return kOk;
}

constexpr Command kRecordCommands[] = {
    {"record-part",
     "--data DIR --room ID --url URL [--limit S] [--stop-after S] [--segment-seconds S]",
     "record one ffmpeg process of the room into its folders (recordings row, active entry, "
     "readers, synchroniser, duration watcher); SIGTERM or --stop-after sends \"q\"; prints one "
     "JSON line",
     run_record_part, 6, 12},
    {"record", "--data DIR --room ID",
     "record the stored room with its settings as the program does (start, session, finishing); "
     "prints a JSON line per second with the room's active entry and one per new event row; "
     "stdin lines stop, shutdown, switch, low-space, limit N and start act on the recording as "
     "the program's stops, disk guard, duration setting and start do; exits 0 once nothing of the "
     "room is active or finishing",
     run_record, 4, 4},
};

// The table above is constexpr, so it is ready before this initialiser runs and hands both
// commands to the list.
const bool record_registered = add_commands(kRecordCommands);

}  // namespace

}  // namespace harness
