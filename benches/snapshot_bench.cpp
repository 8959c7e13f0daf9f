// What one get_snapshot poll costs on a busy database (200 rooms, 500
// recordings, 5000 event rows; and 1000 rooms, 5000 recordings, 5000 event
// rows), beside its anchors on the same rows in the same run: the rows read
// raw with SQLite's own API, and read raw and dumped by nlohmann. Each
// benchmark's arguments are the rooms, recordings and event rows.
//
//   plumacast_bench_snapshot [--benchmark_repetitions=N ...]

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/folder_app.hpp"
#include "../tests/support/snapshot_seed.hpp"
#include "plumacast/app/snapshot.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/snapshot.hpp"
#include "plumacast/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plumacast;

// Times one snapshot poll beside plainer readings of the same SQLite rows, so the cost of each
// layer can be told apart. Each size in sizes reaches a benchmark as three arguments, and fixture
// turns them into a seeded database that the benchmarks of that size share. The snapshot
// benchmarks go through the core, while the raw ones lock the store and give its handle to
// read_raw with a callback that copies each row. Setup runs before the timed loops, and a failed
// setup aborts the process.
struct Fixture {
  fs::path dir;
  std::shared_ptr<core::CoreState> core;
};

// One database per size, made on first use and kept for the process.
Fixture& fixture(const benchmark::State& state) {
  // References into a std::map survive later insertions, so a benchmark can keep the one it got
  // while other sizes are added.
  static std::map<std::array<std::int64_t, 3>, Fixture> made;
  const std::array<std::int64_t, 3> size{state.range(0), state.range(1), state.range(2)};
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  Fixture f;
  // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and is
  // read only after the call.
  char pattern[] = "/tmp/plumacast-snapshot-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  f.dir = pattern;
  fs::create_directories(f.dir / "rec");
  auto opened = store::migrate_database(f.dir / "plumacast.db", (f.dir / "rec").string());
  if (!opened) std::abort();
  f.core =
      core::new_core_state(std::make_shared<test_support::FolderApp>(f.dir), std::move(*opened));
  {
    // The guard ends with this block; the raw benchmarks lock the same store later.
    auto store = f.core->store.lock();
    test_support::SnapshotSeed seed;
    seed.rooms = static_cast<int>(size[0]);
    seed.recordings = static_cast<int>(size[1]);
    seed.events = static_cast<int>(size[2]);
    if (!test_support::seed_snapshot_rows(*store, seed)) std::abort();
  }
  return made.emplace(size, std::move(f)).first->second;
}

void sizes(benchmark::internal::Benchmark* b) {
  // The order must match the ranges fixture reads: rooms, recordings, events. With 1000, 5000,
  // 5000 the LIMITs cut the raw read to 1000 + 500 + 500 rows plus the settings.
  b->Args({200, 500, 5000})->Args({1000, 5000, 5000})->Unit(benchmark::kMillisecond);
}

// The SELECTs of the reply's rows, every column copied out as text or number.
constexpr const char* kRawQueries[] = {
    "SELECT * FROM rooms ORDER BY created_at DESC",
    "SELECT * FROM recordings ORDER BY started_at DESC LIMIT 500",
    "SELECT * FROM event_logs ORDER BY id DESC LIMIT 500",
    "SELECT value FROM app_state WHERE key='settings'",
};

using RawTable = std::vector<std::vector<std::string>>;

template <class Row>
void read_raw(sqlite3* db, Row&& on_row) {
  for (const char* sql : kRawQueries) {
    sqlite3_stmt* stmt = nullptr;
    // Preparing happens on each pass, so the raw timings include SQLite's parsing of the four
    // queries.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    while (sqlite3_step(stmt) == SQLITE_ROW) on_row(stmt);
    sqlite3_finalize(stmt);
  }
}

void BM_Snapshot(benchmark::State& state) {
  auto& f = fixture(state);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snap = app::build_snapshot(*f.core);
    if (!snap) std::abort();
    // The snapshot is rebuilt on each pass, so it can be given away here; BM_SnapshotWriteOnly
    // reuses one and must not move it.
    auto reply = model::snapshot_to_json(std::move(*snap));
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Apply(sizes);

void BM_SnapshotWriteOnly(benchmark::State& state) {
  auto& f = fixture(state);
  auto snap = app::build_snapshot(*f.core);
  if (!snap) std::abort();
  for (auto _ : state) {
    auto reply = model::snapshot_to_json(*snap);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SnapshotWriteOnly)->Apply(sizes);

void BM_RawRows(benchmark::State& state) {
  auto& f = fixture(state);
  // Held for the whole run, so the timed loop pays for no locking.
  auto store = f.core->store.lock();
  sqlite3* db = store->db.handle();
  for (auto _ : state) {
    RawTable rows;
    read_raw(db, [&](sqlite3_stmt* stmt) {
      auto& row = rows.emplace_back();
      const int n = sqlite3_column_count(stmt);
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        // The text is fetched before its length, since the fetch may convert the value: integer 42
        // becomes "42" with 2 bytes. NULL gives a null pointer and 0 bytes, stored as an empty
        // string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    });
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RawRows)->Apply(sizes);

void BM_RawRowsDumped(benchmark::State& state) {
  auto& f = fixture(state);
  auto store = f.core->store.lock();
  sqlite3* db = store->db.handle();
  for (auto _ : state) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    read_raw(db, [&](sqlite3_stmt* stmt) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      const int n = sqlite3_column_count(stmt);
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        // The type is asked before any text fetch, because SQLite leaves it undefined after a
        // conversion.
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            row[name] = sqlite3_column_int64(stmt, i);
            break;
          case SQLITE_NULL:
            row[name] = nullptr;
            break;
          default:
            row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
      }
      all.push_back(std::move(row));
    });
    // Invalid UTF-8 is replaced; the default handler would throw.
    auto text = all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RawRowsDumped)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
