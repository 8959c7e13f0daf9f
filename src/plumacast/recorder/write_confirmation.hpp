#pragma once
// Evidence that a Douyin or TikTok process really writes media: a started
// ffmpeg proves nothing, so the session only calls a connection restored,
// resets a retry budget or counts a later failure as new once the file and
// the media time have grown together. Both checks tick once a second
// beside the process watch, in the session's own thread.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/failure_registry.hpp"
#include "plumacast/recorder/process_watch.hpp"

namespace plumacast::recorder {

inline constexpr std::chrono::seconds kConfirmTick{1};
inline constexpr std::chrono::seconds kRestartedDouyinNoMediaLimit{45};

// What the checks learn of the current process, for the session; cleared
// before each process.
struct WriteFlags {
  bool written_confirmed = false;
  bool stable = false;
};

// What a tick works on, borrowed from the session.
struct ConfirmationContext {
  core::CoreState& core;
  const model::Room& room;
  core::ActiveTask& cells;
  core::ProgressState& progress;
  WriteFlags& flags;
  bool restarted = false;  // not the first process of the recording
};

// Douyin with automatic reconnects: writing for 2 s is "written", 30 s of
// joint growth is "stable", 90 s without joint growth after a first one
// stops the process for a stall recovery.
class DouyinWriteCheck {
 public:
  explicit DouyinWriteCheck(std::uint64_t now) : last_joint_growth_(now) {}
  // `now`: whole seconds of the application clock.
  void tick(const ConfirmationContext& c, std::uint64_t now);

  bool written() const { return written_; }
  bool stable() const { return stable_; }
  bool stalled() const { return stalled_; }
  std::uint32_t joint_growths() const { return count_; }

 private:
  bool streak_ = false;
  std::uint64_t streak_start_ = 0;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t last_media_ = 0;
  std::uint64_t last_joint_growth_;
  std::uint32_t count_ = 0;
  bool written_ = false;
  bool stable_ = false;
  bool stalled_ = false;
};

// TikTok: the first valid media (with new video frames when they are
// tracked) is "written"; 60 s of growth without a gap of 11 s clears the
// line's failure state.
class TikTokStableCheck {
 public:
  void tick(const ConfirmationContext& c, TikTokRecovery& recovery, std::uint64_t now);

  bool written() const { return written_; }
  bool stable() const { return stable_; }
  bool streak() const { return streak_; }

 private:
  bool streak_ = false;
  std::uint64_t streak_start_ = 0;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t last_media_ = 0;
  std::uint64_t last_frame_ = 0;
  std::uint64_t last_growth_ = 0;
  bool written_ = false;
  bool stable_ = false;
};

// The watch with the Douyin check beside it; the watch's exit record.
WatchExit confirm_write_progress(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                                 const std::filesystem::path& output, core::ProgressState& progress,
                                 std::chrono::seconds no_media_limit, const model::Room& room,
                                 WriteFlags& flags, bool restarted);

// The watch with the TikTok check beside it (no-media limit 90 s).
WatchExit confirm_stable_tiktok(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                                const std::filesystem::path& output, core::ProgressState& progress,
                                const model::Room& room, WriteFlags& flags, bool restarted,
                                TikTokRecovery& recovery);

}  // namespace plumacast::recorder
