#pragma once

// The program's core state on a fresh data folder of its own, as the timed
// tools measure it.

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "plumacast/core/core_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::bench {

// User plus system seconds of a usage record.
inline double seconds_of(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The processor seconds so far of RUSAGE_SELF, RUSAGE_CHILDREN or RUSAGE_THREAD.
inline double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds_of(u);
}

class BenchApp : public core::AppHandle {
 public:
  explicit BenchApp(std::filesystem::path data) : data_(std::move(data)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data_; }

 private:
  std::filesystem::path data_;
};

struct BenchCore {
  std::filesystem::path data;
  std::shared_ptr<core::CoreState> core;
};

// A new temporary folder with a migrated database; null core (and the
// reason printed) when either cannot be made.
inline BenchCore open_bench_core() {
  char pattern[] = "/tmp/plumacast-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::filesystem::path data = pattern;
  auto opened = store::migrate_database(data / "plumacast.db", (data / "recordings").string());
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().message);
    return {data, nullptr};
  }
  return {data, core::new_core_state(std::make_shared<BenchApp>(data), std::move(*opened))};
}

}  // namespace plumacast::bench
