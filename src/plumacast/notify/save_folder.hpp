#pragma once
// Save-folder checks before a recording starts: the free-space test, the
// volume label of the diagnostics, the write test and its per-folder cache.

#include <cstdint>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::notify {

// Fails when `free_bytes` is below `minimum_gb` GiB (saturating; negative or
// NaN minimum is 0).
base::Status check_free_space(std::uint64_t free_bytes, double minimum_gb);

// "C:" for a drive path, "网络目录" for a path starting with two backslashes,
// else "未识别盘符".
std::string volume_label(std::string_view path);

// Creates the folder when missing, then writes, closes and deletes a probe
// file ".revuzoz-write-check-<uuid>.tmp" in it.
base::Status check_directory_writable(const std::string& folder);

// The file name of one write test.
std::string write_check_file_name();

}  // namespace plumacast::notify

namespace plumacast::notify {

// The write test, skipped for 300 s after a success for the same folder
// (paths compare by component: separators and a trailing one do not count).
base::Status cached_directory_write_check(core::CoreState& core, const std::string& folder);

// The cache key of a folder.
std::string write_check_key(std::string_view folder);

}  // namespace plumacast::notify
