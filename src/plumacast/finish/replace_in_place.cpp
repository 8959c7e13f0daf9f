#include "plumacast/finish/replace_in_place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

std::string replace_error_message(int err) {
  return std::generic_category().message(err);
}

// Components without the empty ones that repeated or trailing separators give.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c != "/") out.push_back(c.string());
  if (p.is_absolute()) out.insert(out.begin(), "/");
  return out;
}

bool existing_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Status fsync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return base::fail(replace_error_message(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(replace_error_message(err));
  return {};
}

}  // namespace

base::Status replace_in_place(const fs::path& replacement, const fs::path& recording) {
  auto a = components(replacement);
  auto b = components(recording);
  bool ok = a != b &&
            components(replacement.parent_path()) == components(recording.parent_path()) &&
            replacement.extension() == recording.extension() && existing_file(replacement) &&
            existing_file(recording);
  if (!ok) return base::fail("替换文件必须与原录像位于同一目录且格式一致");
  if (auto st = fsync_path(replacement, 0); !st) return st;
  if (::rename(replacement.c_str(), recording.c_str()) != 0)
    return base::fail(replace_error_message(errno));
  // The rename is done; a folder that cannot be flushed does not undo it, and
  // reporting a failure now would make the caller believe both files stayed.
  fs::path folder = recording.parent_path().empty() ? fs::path(".") : recording.parent_path();
  (void)fsync_path(folder, O_DIRECTORY);
  return {};
}

base::Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  // The data reach the disk before the name does, so a crash right after
  // the rename never leaves a short file under the final name.
  if (auto st = fsync_path(from, 0); !st) return base::fail(st.error());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    (void)fsync_path(folder, O_DIRECTORY);
    return true;
  }
  if (errno == EEXIST) return false;
  return base::fail(replace_error_message(errno));
}

}  // namespace plumacast::finish
