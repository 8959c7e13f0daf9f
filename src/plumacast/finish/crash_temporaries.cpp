/*
 * Deletes leftover post-processing temporaries from the given folders and counts what was removed
 * and what could not be. A file must pass the name test, then be a regular file last modified
 * before the cut-off. When a folder cannot be opened or read further, the sweep goes on with the
 * next one.
 */
#include "plumacast/finish/crash_temporaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "plumacast/finish/post_commands.hpp"

namespace plumacast::finish {

namespace fs = std::filesystem;

namespace {

bool changed_before(const struct stat& st, std::chrono::system_clock::time_point before) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return changed < before;
}

}  // namespace

TemporarySweep remove_crash_temporaries(const std::vector<fs::path>& folders,
                                        std::chrono::system_clock::time_point before) {
  TemporarySweep sweep;
  // Without this set, a folder given twice, such as a/b and a/./b, would count a file that cannot
  // be removed twice.
  std::set<fs::path> seen;
  for (const auto& folder : folders) {
    if (folder.empty() || !seen.insert(folder.lexically_normal()).second) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (!finish::is_post_temp_name(path.filename().string())) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !changed_before(st, before))
        continue;
      if (::unlink(path.c_str()) == 0) {
        ++sweep.removed;
        sweep.bytes += static_cast<std::uint64_t>(st.st_size);
      } else {
        ++sweep.kept;
      }
    }
  }
  return sweep;
}

}  // namespace plumacast::finish
