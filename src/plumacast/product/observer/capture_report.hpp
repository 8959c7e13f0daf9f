#pragma once
// What the observer loop does with one committed batch, with page trouble
// and with a session that cannot go on: the event rows of a commit, the
// capture gaps, the status words of a troubled page and its reloads.
// All of it runs on the loop's own task; store and event-log errors are
// dropped, a status word or a gap never holds up the observer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/product/observer/batch_commit.hpp"
#include "plumacast/product/observer/delivery_state.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::product::observer {

inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;

inline constexpr std::string_view kUncertainBatchGapReason =
    "商品切换存在未确认、采样间隔或接收缺口，详情见采集统计；未用购物车商品补齐记录";
inline constexpr std::string_view kUnreadableCheckpointPrefix =
    "商品可靠接收状态不可读，原记录保留：";
inline constexpr std::string_view kLoginExpiredText =
    "抖音登录已失效，请重新登录；录像仍在正常进行";

// Differences of core monotonic times never go below 0; sums saturate.
std::uint64_t elapsed_ns(std::uint64_t now, std::uint64_t since);
std::uint64_t add_ns(std::uint64_t a, std::uint64_t b);

// The wall-clock time `ago_ns` before the core clock's present, to the
// millisecond, in the stored form.
std::string utc_before(const core::CoreState& core, std::uint64_t ago_ns);

// The time-based write limits of one session's event rows.
struct ReportThrottle {
  // The last statistics row: quiet batches write one at most every 300 s
  // (the log keeps 5000 rows for every room).
  std::optional<std::uint64_t> stats_logged_at;
  // The last warning of an uncertain batch: at most one a minute; the gap
  // rows themselves are written every time.
  std::optional<std::uint64_t> gap_warned_at;
};
inline constexpr std::uint64_t kQuietStatsEvery = 300 * kNanosPerSecond;
inline constexpr std::uint64_t kGapWarningEvery = 60 * kNanosPerSecond;

// The two flags of a successful commit the loop reads.
struct CommitFlags {
  bool evidence_lost = false;
  bool capturing = false;
};

// Commits the drain (the store mutex held for the whole commit) and writes
// its event rows. `now` is the core monotonic reading of the answer; a stop
// cut-off keeps later entries out. A commit error comes back unchanged and
// nothing is logged for it.
base::Result<CommitFlags> commit_and_report(core::CoreState& core, const model::Room& room,
                                            std::string_view recording_id,
                                            std::string_view session_id, DeliveryCache& cache,
                                            const BrowserDrain& drain, std::uint64_t now,
                                            std::optional<std::uint64_t> stop_cutoff,
                                            ReportThrottle& throttle, bool final_batch);

// A commit error that is the batch's own fault (refused by the checks), as
// opposed to the database's: only such a batch is page trouble.
bool is_batch_refusal(const base::Error& error);

// The loop's view of its page's health, kept across cycles.
struct TroubleState {
  std::uint64_t page_loaded_at = 0;
  std::optional<std::uint64_t> trouble_since;
  std::optional<std::uint64_t> next_reload_at;
  std::uint64_t reload_attempts = 0;
  std::string last_status = "connecting";
};

// The reload delay after `attempts` reloads: 5 s, 15 s, then 30 s.
std::uint64_t reload_delay_ns(std::uint64_t attempts);

// How long a reload may take to load before it counts as failed.
inline constexpr std::chrono::seconds kReloadWait{10};

// One cycle of page trouble with `reason`: a fresh page gets 20 s and
// any trouble 10 s before a gap opens; the status goes from
// "network_fluctuation" to "network_error" or "reconnecting" after 30 s,
// and the page is reloaded on a growing schedule.
void recover_observer(core::CoreState& core, resolve::HiddenWindow& window, const model::Room& room,
                      std::string_view live_url, std::string_view session_id, TroubleState& trouble,
                      std::uint64_t now, std::string_view reason);

// Ends a session that cannot go on: a gap from now, the row finished with
// `status` and `text`, and the warning "product_observer_disabled".
void disable_session(core::CoreState& core, const model::Room& room, std::string_view session_id,
                     std::string_view status, std::string_view text);

}  // namespace plumacast::product::observer
