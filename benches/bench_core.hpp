#pragma once

// The program's core state on a fresh data folder of its own, as the timed
// tools measure it.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "plumacast/core/core_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::bench {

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
