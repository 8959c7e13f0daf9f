#pragma once
// A headless app for tests with a real core: its data folder is the
// test's own, it has no windows, and its exit does nothing.

#include <filesystem>
#include <utility>

#include "plumacast/core/core_state.hpp"

namespace plumacast::test_support {

struct FolderApp : core::AppHandle {
  explicit FolderApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  std::filesystem::path dir_;
};

}  // namespace plumacast::test_support
