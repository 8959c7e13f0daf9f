#pragma once
// Small routines that several subsystems call and that belong to none of
// their features.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "plumacast/base/error.hpp"

namespace plumacast::core {

// The piece as text when it is present and valid UTF-8 (strictly: no
// overlong forms, no surrogates, nothing past U+10FFFF).
std::optional<std::string_view> utf8_or_none(std::optional<std::string_view> piece);

// Copies the two inputs, in order, into `output` from its current position,
// flushes it to the disk and closes it in every case. Answers the bytes
// copied or the first file error. Runs on the blocking pool.
base::Result<std::uint64_t> concat_into_file(std::array<std::filesystem::path, 2> inputs,
                                             int output_fd);

// One entry of the connection-failure registry: keyed by a 32-byte digest.
using FailureKey = std::array<std::uint8_t, 32>;
struct FailureKeyHash {
  std::size_t operator()(const FailureKey& key) const noexcept;
};
struct FailureEntry {
  std::chrono::steady_clock::time_point last_failure;
  std::uint32_t count = 1;
};
using FailureCounts = std::unordered_map<FailureKey, FailureEntry, FailureKeyHash>;

// The entry's count while its last failure is less than a minute old, else 0.
std::uint32_t recent_failure_count(const FailureCounts& counts, const FailureKey& key,
                                   std::chrono::steady_clock::time_point now);

// The navigation filter of windows that must never leave the empty page.
bool is_about_blank(std::string_view address);

}  // namespace plumacast::core
