#pragma once
// The recording session: the one task that owns a recording's ffmpeg
// processes. It supervises the running process, seals each part, continues
// in a new part after a drop, a stall or a folder switch within its budgets,
// and at the end hands the files to the finishing pipeline, writes the final
// status, re-arms the room and reports.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/part_registration.hpp"
#include "plumacast/recorder/process_tasks.hpp"

namespace plumacast::recorder {

// Why an attempt ended without media when its process said nothing.
inline constexpr std::string_view kNoMediaCause = "直播源没有发送媒体数据";
inline constexpr std::uint64_t kUsableBytes = 2048;
inline constexpr std::uint64_t kUsableMp3Bytes = 128;

// The recording start as the session end reaches it for a restart (the
// session cannot call it directly): a new, manual recording of the room
// with that stream, or the error text.
using RecordingStarter =
    std::function<base::Status(const model::Room& room, const model::ResolveResult& resolved)>;

// What the recording start hands to the session.
struct SessionStart {
  std::string recording_id;
  model::Room room;
  model::Settings settings;  // effective settings of the room
  model::ResolveResult resolved;
  std::filesystem::path ffmpeg;
  bool hybrid_fragmented = true;  // the ffmpeg in use knows the MP4 flag
  bool automatic = false;         // the automatic check started it

  os::Child child;  // stdout and stderr already taken by the readers
  ReaderHandles readers;
  std::shared_ptr<core::ProgressState> progress;
  PartContext context;
  std::shared_ptr<core::CurrentFile> current;
  std::filesystem::path output;

  std::vector<std::string> claimed_sources;
  std::string claim_owner;

  std::shared_ptr<core::ActiveTask> cells;

  // For a restart requested while this recording is being stopped.
  RecordingStarter box_start_recording;
};

// The session itself; returns when the recording row holds its final status
// and the active entry is gone.
void run_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start);

// Runs the session as a named task of the background tasks.
void spawn_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start);

}  // namespace plumacast::recorder
