#pragma once
// The hidden files a repair, a compatibility copy or a queued conversion
// writes beside a recording live only as long as their job; a crash or a
// kill leaves them, as large as the recording. At start-up they are
// removed from the recording folders the program knows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace plumacast::finish {

struct TemporarySweep {
  std::uint64_t removed = 0;  // files removed
  std::uint64_t bytes = 0;    // their sizes
  std::uint64_t kept = 0;     // ours, but the removal failed
};

// Removes, directly inside each folder (never below it), the regular files
// whose names are this program's own post-processing temporaries and that
// were last changed before `before`, so a job that is writing one now keeps
// it. Links, folders and every other name are left alone; folders that do
// not exist are skipped.
TemporarySweep remove_crash_temporaries(const std::vector<std::filesystem::path>& folders,
                                        std::chrono::system_clock::time_point before);

}  // namespace plumacast::finish
