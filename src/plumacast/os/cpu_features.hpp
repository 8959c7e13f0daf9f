#pragma once
// What the processor offers the speech worker: whether the fast build's
// instruction sets are usable, and how many processors this process may
// run on. Both are read once and cached; tests put their own values in.

#include <cstddef>
#include <optional>

namespace plumacast::os {

// AVX usable (AVX and XSAVE reported, OSXSAVE on, SSE and AVX state enabled
// in XCR0), then AVX2, FMA, F16C, SSE4.2, BMI1, BMI2 and POPCNT.
bool cpu_supports_fast_build();

// The processors of the affinity mask; none when it cannot be read.
std::optional<std::size_t> available_processors();

// Test seams: a value set here replaces the detected one (none restores it).
void set_fast_build_override(std::optional<bool> value);
void set_processor_count_override(std::optional<std::optional<std::size_t>> value);

}  // namespace plumacast::os
