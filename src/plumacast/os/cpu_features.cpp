/*
 * Answers what the processor offers, letting an override set under g_mutex win over the real
 * value. Instruction sets are probed once and kept in a static, while the affinity mask is read on
 * each call that has no override.
 */
#include "plumacast/os/cpu_features.hpp"

#include <sched.h>

#include <atomic>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace plumacast::os {

namespace {

std::mutex g_mutex;
std::optional<bool> g_fast_override;
// The outer optional says whether an override is set, the inner one is the answer given, so a set
// but empty inner value plays an unreadable mask.
std::optional<std::optional<std::size_t>> g_count_override;

bool detect_fast_build() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool avx = c & (1u << 28), xsave = c & (1u << 26), osxsave = c & (1u << 27);
  const bool fma = c & (1u << 12), f16c = c & (1u << 29), sse42 = c & (1u << 20),
             popcnt = c & (1u << 23);
  // Must come before xgetbv, which is an illegal instruction while OSXSAVE is off.
  if (!(avx && xsave && osxsave)) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // Both bits are needed: 0x7 passes, but 0x3 leaves 0x2 and fails, as the system does not keep
  // the AVX registers.
  if ((lo & 0x6) != 0x6) return false;  // SSE and AVX register state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx2 = b & (1u << 5), bmi1 = b & (1u << 3), bmi2 = b & (1u << 8);
  return avx2 && fma && f16c && sse42 && bmi1 && bmi2 && popcnt;
#else
  return false;
#endif
}

}  // namespace

bool cpu_supports_fast_build() {
  static const bool detected = detect_fast_build();
  std::lock_guard lock(g_mutex);
  return g_fast_override.value_or(detected);
}

std::optional<std::size_t> available_processors() {
  {
    std::lock_guard lock(g_mutex);
    if (g_count_override) return *g_count_override;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

void set_fast_build_override(std::optional<bool> value) {
  std::lock_guard lock(g_mutex);
  g_fast_override = value;
}

void set_processor_count_override(std::optional<std::optional<std::size_t>> value) {
  std::lock_guard lock(g_mutex);
  g_count_override = value;
}

}  // namespace plumacast::os
