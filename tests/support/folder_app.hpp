#pragma once
// Headless apps for tests with a real core: no windows, and an exit that
// does nothing.

#include <filesystem>
#include <utility>

#include "plumacast/core/core_state.hpp"

namespace plumacast::test_support {

// Its data folder is the test's own, and so is its cache folder (in the data
// folder unless given), so no test writes the user's.
struct FolderApp : core::AppHandle {
  explicit FolderApp(std::filesystem::path dir) : dir_(std::move(dir)), cache_(dir_ / "cache") {}
  FolderApp(std::filesystem::path dir, std::filesystem::path cache)
      : dir_(std::move(dir)), cache_(std::move(cache)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  std::filesystem::path program_cache_dir() const override { return cache_; }
  std::filesystem::path dir_;
  std::filesystem::path cache_;
};

// No data folder: whatever asks for one gets a path that does not exist.
struct NoFolderApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  std::filesystem::path program_cache_dir() const override { return "/nonexistent"; }
};

}  // namespace plumacast::test_support
