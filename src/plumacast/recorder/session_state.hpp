#pragma once
// The recording session's state and its steps, shared by the two files
// that hold them: session.cpp runs the parts and their reconnects,
// session_end.cpp ends the recording. Only those two include it; every
// other caller starts a session through session.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/core/finalize_outcome.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/recorder/end_report.hpp"
#include "plumacast/recorder/failure_registry.hpp"
#include "plumacast/recorder/process_watch.hpp"
#include "plumacast/recorder/readers.hpp"
#include "plumacast/recorder/reconnect_resolve.hpp"
#include "plumacast/recorder/recording_stop.hpp"
#include "plumacast/recorder/session.hpp"
#include "plumacast/recorder/write_confirmation.hpp"
#include "plumacast/resolve/failure.hpp"

namespace plumacast::recorder {

// What a forced stop puts before a part's exit text.
inline constexpr std::string_view kForcedPrefix = "存在强制停止的录制段，文件需独立检测；";

// The session's own state for its whole life, which may end on a finishing
// slot: a recording waiting for its finishing is an entry of the queue that
// holds the session, not a thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<core::CoreState> core, SessionStart s);

  void run();

 private:
  // What one reconnect answer leads to.
  enum class Answer : std::uint8_t { found, ended, again };
  // How the end leaves the active recordings.
  struct Leaving {
    bool current = false;  // the room's active entry was this recording
    bool restart = false;  // a restart was asked of it
  };
  // The final word and what it was judged from.
  struct FinalWord {
    FinalWordInput input;
    std::string word;
    bool interrupted = false;  // a Douyin recording that could not recover
  };

  void log(std::string_view level, std::string_view event, std::string_view message,
           std::string_view details);
  void update_summary(std::string_view status);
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
  bool switch_to_fallback_folder();
  bool resolve_again();
  std::optional<model::ResolveResult> take_pending_resolution();
  ReconnectResolve next_resolve(std::optional<model::ResolveResult>& pending);
  Answer judge_answer(ReconnectResolve& r, std::uint32_t offline_needed, std::uint32_t& offline,
                      std::string& failure);
  bool announce_reconnect();
  bool wait_before_next_part();
  bool tiktok_round();
  bool start_next_part();
  // The part of a folder switch, in the fallback folder as numbered after
  // part `n`.
  std::filesystem::path fallback_part_path(const model::Settings& settings, std::uint32_t n) const;
  // Starts the fallback folder's part while the old one still records, so
  // the switch loses no media; nothing when it cannot be started.
  void preopen_fallback_part();
  // Ends a part opened ahead that no switch took over, with its files.
  void discard_preopened();
  bool claim_douyin_sources();
  void end();
  // The recording's row and the room leave the running state; the size of
  // its files.
  std::uint64_t close_recording();
  Leaving leave_active_recordings();
  void hand_over_restart();
  void rearm_room();
  void hand_over_to_finishing(std::uint64_t size);
  // The rest of the end, with the finishing's answer.
  void complete(core::FinalizeOutcome fin);
  FinalWord final_word(const core::FinalizeOutcome& fin, std::uint64_t size,
                       const std::string& summary);
  void write_final_rows(const core::FinalizeOutcome& fin, const FinalWord& w, std::uint64_t size,
                        const std::string& summary, const std::string& error);
  void set_final_room_status(bool restart, const FinalWord& w, const std::string& error);
  void report_end(const core::FinalizeOutcome& fin, const FinalWord& w, std::uint64_t size,
                  const std::string& summary, const std::string& error);
  void move_to_auto_transfer(std::string& file);
  bool stop_test() const { return recording_being_stopped(*core_, *cells_); }
  // A stop met while the session waited or checked between parts; the
  // user's own stop is logged as every other one is.
  void note_stop_flags() {
    const std::uint8_t c = cells_->stop_cause.load();
    if (c == 6) duration_limit_stop_ = true;
    if (c == 3) low_space_stop_ = true;
    if (c == 1) log("info", "manual_stop", "用户在续录等待期间停止了任务", "");
  }
  // A part that wrote media ended without being asked to: a drop.
  void count_drop();
  // What ended that part was the broadcast's end (the source says it has
  // nothing more), no drop: the count and the lost time are taken back.
  void uncount_broadcast_end();

  std::shared_ptr<core::CoreState> core_;
  SessionStart s_;
  std::shared_ptr<core::ActiveTask> cells_;
  std::vector<std::string> parts_;
  std::string last_error_;
  std::uint32_t disconnect_count_ = 0;
  // Wall time between drops and the parts that recorded again after them,
  // and when the drop not yet followed by such a part happened.
  std::uint64_t lost_ns_ = 0;
  std::optional<std::uint64_t> dropped_at_ns_;
  // The last part's end was counted as a drop and no part followed it yet.
  bool drop_pending_ = false;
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
  // A folder switch's part, started before the old part was stopped.
  struct PreOpened {
    os::Child child;
    std::filesystem::path output;
    std::string spawned_at;
    std::uint64_t spawned_ns = 0;
    os::Fd input;
  };
  std::optional<PreOpened> pre_;
  bool pre_tried_ = false;  // for the current part
  // The end latch of the recording's product loop, taken at the stop.
  std::shared_ptr<core::ProductLoopFinished> product_loop_finished_;
};

}  // namespace plumacast::recorder
