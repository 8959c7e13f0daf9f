// What the room monitor costs while nothing is live: 200 auto-record rooms
// on a real store, a resolver that answers "offline" (or, with `failing`,
// fails) at once, and the monitor's own loop. After a warm-up it measures
// the process's CPU time against the wall time (1.0 = one core busy) and
// prints both.
//
//   plumacast_bench_monitor_idle [SECONDS=120] [WARMUP_SECONDS=10] [offline|failing]

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_core.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plumacast;

// Adds user and system time over all threads of the process, so the monitor's thread is counted
// although main's thread asks. Sleeping threads add nothing.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int warmup = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string mode = argc > 3 ? argv[3] : "offline";
  // atoi gives 0 for text that is no number, so a bad SECONDS is refused here while a bad
  // WARMUP_SECONDS runs as no warm-up.
  if (seconds <= 0 || warmup < 0 || (mode != "offline" && mode != "failing")) {
    fmt::print(stderr, "usage: {} [SECONDS] [WARMUP_SECONDS] [offline|failing]\n", argv[0]);
    return 2;
  }
  auto [data, core] = bench::open_bench_core();
  if (!core) return 1;
  {
    // The block gives the store back before the monitor starts on the same core.
    auto store = core->store.lock();
    auto insert = store->db.prepare(
        "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
        "VALUES(?1,?2,?3,'direct','未检测',1,'OD','2026-01-01T00:00:00Z')");
    if (!insert) return 1;
    for (int i = 0; i < 200; ++i) {
      const std::string id = fmt::format("room-{:03}", i);
      // One prepared statement serves all 200 rows, so it is reset before new values are bound.
      // The ids run from room-000 to room-199.
      if (!insert->reset() || !insert->bind_text(1, id) ||
          !insert->bind_text(2, fmt::format("主播 {}", i)) ||
          !insert->bind_text(3, fmt::format("http://127.0.0.1:9/live{}.flv", i)) || !insert->run())
        return 1;
    }
  }
  const bool failing = mode == "failing";
  // Set before the monitor's thread exists, so the two never touch the resolver at once. It
  // answers without network, which keeps the figures to the monitor's own work.
  core->resolver = [failing](const resolve::ResolveHost&, const model::Room&,
                             const model::Settings&,
                             std::stop_token) -> plumacast::base::Result<model::ResolveResult> {
    if (failing) return plumacast::base::fail("连接超时 (curl 28)");
    model::ResolveResult r;
    r.live = false;
    r.platform = "direct";
    return r;
  };
  std::jthread monitor(
      [core](std::stop_token stop) { plumacast::control::monitor_loop(core, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before the shutdown below, whose work is thus left out. With 0.6 s of CPU over 120 s of
  // wall time the last figure is 0.00500.
  const double cpu = cpu_seconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  core->exiting = true;
  monitor.request_stop();
  // The loop works on the database in the data folder, so it must have ended before the folder is
  // removed.
  monitor.join();
  fmt::print("rooms 200 {}  wall {:.1f} s  cpu {:.3f} s  cpu/wall {:.5f}\n", mode, wall, cpu,
             cpu / wall);
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
