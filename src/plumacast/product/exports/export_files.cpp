/*
 * Chooses the folder and name of an export and puts the finished file there. `place_file` leads:
 * it picks a free name, lets the caller's writer fill a temporary file in the same folder, flushes
 * it, and moves it to the name without replacing anything. The check for a free name is only a
 * first look; the move itself decides, and a lost race leads to another choice.
 */
#include "plumacast/product/exports/export_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/os/folder_sync.hpp"
#include "plumacast/product/exports/export_text.hpp"

namespace plumacast::product::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRawStartBytes = 40;

bool taken(const fs::path& p) {
  // `lstat` does not follow links, so a symbolic link with a missing target still counts as taken.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves `from` to `to` unless something is at `to`: 1 moved, 0 taken,
// -1 failed (errno set). File systems without the no-replace rename get a
// hard link and an unlink, which refuses a taken name just the same.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 1;
  if (errno == EEXIST) return 0;
  // Only these errors suggest that the no-replace flag is not supported here. Any other, such as a
  // denied permission, would not be helped by the second way.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // For a moment both names lead to the same file. A failed unlink is ignored, since the file
  // already stands under its final name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? 0 : -1;
  (void)::unlink(from.c_str());
  return 1;
}

// Our temporary file; removed unless it reached its final name.
class TempFile {
 public:
  // A copy would close the same descriptor and remove the same path a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile() = default;
  ~TempFile() {
    close();
    // An empty path means that no file was created or that it has been moved to its final name.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool create(const fs::path& final_path) {
    // `O_EXCL` refuses an existing name, so each try draws a new random part: "a.csv" gives
    // "a.csv.", eight characters and ".writing". Errors other than a taken name end the tries at
    // once. Staying beside the final path keeps the later rename within one folder.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path p = final_path;
      p += "." + base::ids::new_uuid_v4().substr(0, 8) + ".writing";
      fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        path_ = std::move(p);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Flushes what the writer put into the file, through its own descriptor
  // or through the path.
  // On failure errno tells why.
  bool flush() {
    // `fsync` works on the file and not on one descriptor's writes, so a read-only descriptor will
    // do.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    const bool ok = ::fsync(fd_) == 0;
    // `close` may change errno, and the reason of the failed flush is the one to report.
    const int why = errno;
    const bool closed = close();
    if (!ok) errno = why;
    return closed && ok;
  }
  bool close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    // Cleared before the call, so that a failed close is not repeated on a number that may by then
    // belong to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void moved() { path_.clear(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

std::string system_text(int error) {
  return error == 0 ? std::string() : std::generic_category().message(error);
}

base::Result<fs::path> output_folder(const model::Recording& recording,
                                     const std::vector<model::RecordingPart>& parts) {
  fs::path file;
  if (!parts.empty())
    file = parts.front().file_path;
  else if (!recording.parts.empty())
    file = recording.parts.front();
  else
    file = recording.file_path;
  fs::path folder = file.parent_path();
  // A bare file name such as "a.mp4" has no parent folder.
  if (folder.empty()) return base::fail("无法确定录像所在目录");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec))
    return base::fail(fmt::format("无法创建导出目录：{}", folder.string()));
  return folder;
}

std::string file_base_name(const model::Recording& recording) {
  std::string start;
  if (auto at = base::timefmt::parse_rfc3339(recording.started_at)) {
    const time_t t = static_cast<time_t>(at->seconds);
    struct tm local {};
    char buf[64];
    if (localtime_r(&t, &local) != nullptr)
      start.assign(buf, strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local));
  }
  // Reached when the start is not an RFC 3339 time, or when the conversion to local time yields
  // nothing.
  if (start.empty()) start = clean_file_part(recording.started_at, kRawStartBytes);
  return fmt::format("{}_{}_商品讲解记录", room_file_name(recording.room_name), start);
}

fs::path output_path(const fs::path& folder, std::string_view base, std::string_view ext) {
  fs::path first = folder / fmt::format("{}.{}", base, ext);
  if (!taken(first)) return first;
  // With "a.csv" and "a_2.csv" present, the result is "a_3.csv".
  for (int n = 2; n <= 9999; ++n) {
    fs::path p = folder / fmt::format("{}_{}.{}", base, n, ext);
    if (!taken(p)) return p;
  }
  return folder / fmt::format("{}_{}.{}", base, base::ids::new_uuid_v4(), ext);
}

base::Result<fs::path> place_file(const fs::path& folder, std::string_view base,
                                  std::string_view ext, std::string_view write_failure,
                                  const FileWriter& write) {
  fs::path final_path = output_path(folder, base, ext);
  // Holds `final_path` by reference; its last use comes before the loop below can change the name.
  // The format text arrives as a parameter, hence `fmt::runtime`.
  const WriteFailure failed = [&](std::string_view cause) {
    std::string text = fmt::format(fmt::runtime(write_failure), final_path.string());
    if (!cause.empty()) text += fmt::format("：{}", cause);
    return base::Error{std::move(text)};
  };
  TempFile temp;
  if (!temp.create(final_path)) return base::fail(failed(system_text(errno)));
  if (auto st = write(temp.fd(), temp.path(), failed); !st) return base::fail(st.error());
  // Flushed before the move, so that the final name does not appear ahead of its data if the
  // system stops in between.
  if (!temp.flush()) return base::fail(failed(system_text(errno)));
  // A name taken since it was chosen (another export of the same folder)
  // takes the next free one; nothing is ever moved over a file.
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    const int moved = move_no_replace(temp.path(), final_path);
    if (moved == 1) {
      // Without this the destructor would still try to remove the temporary name.
      temp.moved();
      os::sync_folder(folder);
      return final_path;
    }
    if (moved < 0) break;
    // The search starts again from the plain name, so a number freed in the meantime can be used.
    final_path = output_path(folder, base, ext);
  }
  return base::fail(
      fmt::format("无法完成导出文件：{} → {}", temp.path().string(), final_path.string()));
}

}  // namespace plumacast::product::exports
