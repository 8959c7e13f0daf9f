/*
 * Tests whether a folder can take recordings and names the volume it lies on for messages. The
 * write test creates the folder, then writes and removes a small probe file under a random name.
 * cached_directory_write_check wraps it: it reduces the folder to a key, looks for a recent
 * success in the core's cache, and runs the real test only when there is none. The free-space test
 * and the volume label stand apart and share no state with the cache.
 */
#include "plumacast/notify/save_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace plumacast::notify {

base::Status check_free_space(std::uint64_t free_bytes, double minimum_gb) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  double threshold_d = minimum_gb * kGiB;
  std::uint64_t threshold = 0;
  // Converting a double outside the target's range to an integer is undefined, so NaN, negative
  // and huge values are settled before the cast. As a double, the uint64 maximum rounds up to
  // 2^64, hence >= in the next branch. A minimum of 0.5 gives 536870912 bytes, and exactly that
  // much free space passes.
  if (std::isnan(threshold_d) || threshold_d <= 0) {
    threshold = 0;
  } else if (threshold_d >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    threshold = std::numeric_limits<std::uint64_t>::max();
  } else {
    threshold = static_cast<std::uint64_t>(threshold_d);
  }
  if (free_bytes >= threshold) return {};
  return base::fail(
      fmt::format("磁盘可用空间 {:.2f} GB，低于 {:.1f} GB 安全线，请腾出空间或选择其他目录。",
                  static_cast<double>(free_bytes) / kGiB, minimum_gb));
}

namespace {

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" is octal for 32, a space. The decoded character is not scanned again, so a
        // decoded backslash cannot start another escape.
        out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool lies_under(const std::string& path, const std::string& mount) {
  if (mount == "/") return true;
  // The slash test keeps /mnt/ab from counting as inside /mnt/a. Equality is ruled out first, so a
  // path that starts with the mount is longer than it and the index is in range. The root needs
  // its own case above, since its slash is already part of the prefix.
  return path == mount || (path.starts_with(mount) && path[mount.size()] == '/');
}

// The mount point of the file system that holds `path` (the longest mount
// point above it), with the file system's label where one is known.
std::optional<std::string> mount_of(std::string_view path) {
  std::error_code ec;
  // The weak form resolves links yet accepts a tail that does not exist, as with a save folder
  // still to be created.
  const std::string target = std::filesystem::weakly_canonical(std::string(path), ec).string();
  if (ec || target.empty()) return std::nullopt;
  std::ifstream in("/proc/self/mountinfo");
  std::string best, best_source;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5) continue;
    const std::string mount = unescape_mount_field(f[4]);
    // An equal length does not skip the line: a later mount on the same point covers the earlier
    // one, so the last one listed wins.
    if (!lies_under(target, mount) || mount.size() < best.size()) continue;
    best = mount;
    best_source.clear();
    // The number of optional fields before the lone "-" varies, so the separator has to be
    // searched for. The file system type follows it, then the source, hence i + 2.
    for (std::size_t i = 5; i + 2 < f.size(); ++i)
      if (f[i] == "-") best_source = unescape_mount_field(f[i + 2]);
  }
  if (best.empty()) return std::nullopt;
  if (!best_source.starts_with("/dev/")) return best;
  const auto device = std::filesystem::canonical(best_source, ec);
  if (ec) return best;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
    std::error_code link_ec;
    // Entries here are links to device nodes, so both sides are compared in resolved form. An
    // entry that fails to resolve is passed over.
    if (std::filesystem::canonical(entry.path(), link_ec) == device && !link_ec)
      return best + "（" + unescape_mount_field(entry.path().filename().string()) + "）";
  }
  return best;
}

}  // namespace

std::string volume_label(std::string_view path) {
  if (path.size() >= 3 &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':') {
    char letter = path[0] >= 'a' ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
    return std::string(1, letter) + ":";
  }
  if (path.starts_with("\\\\")) return "网络目录";
  if (path.starts_with('/')) {
    if (auto mount = mount_of(path)) return *mount;
  }
  return "未识别盘符";
}

std::string write_check_file_name() {
  unsigned char b[16];
  std::random_device random;
  for (auto& byte : b) byte = static_cast<unsigned char>(random());
  // Sets the version 4 and variant bits of a random UUID: 0xff becomes 0x4f here and 0xbf on the
  // next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return ".revuzoz-write-check-" + hex + ".tmp";
}

base::Status check_directory_writable(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec))
    return base::fail("保存目录无法创建，请重新选择目录：" + folder);
  const auto probe = std::filesystem::path(folder) / write_check_file_name();
  // O_EXCL makes the open fail if the name exists, so the probe cannot overwrite a file already in
  // the folder.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("保存目录无法写入，请检查权限或重新选择目录：" + folder);
  static constexpr std::string_view kContent = "revuzoz-recorder-directory-check";
  bool write_failed = false;
  std::size_t done = 0;
  // write may accept only part of the data or be interrupted by a signal. The loop goes on from
  // what was taken and gives up on a real error or a zero count.
  while (done < kContent.size()) {
    ssize_t n = ::write(fd, kContent.data() + done, kContent.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. The probe is
  // removed before either failure is returned, so a failed write does not leave it behind.
  if (::close(fd) != 0) write_failed = true;
  bool delete_failed = ::unlink(probe.c_str()) != 0;
  if (write_failed) return base::fail("保存目录写入检查失败");
  if (delete_failed) return base::fail("保存目录测试文件无法清理，请检查目录权限");
  return {};
}

}  // namespace plumacast::notify

namespace plumacast::notify {

// "/data//rec/" and "\data\rec" both become "/data/rec". A lone "/" survives because the trimming
// stops at one character.
std::string write_check_key(std::string_view folder) {
  std::string out;
  for (char c : folder) {
    char s = c == '\\' ? '/' : c;
    if (s == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(s);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// The cache of successful tests: process-wide beside the core's own map,
// which keeps the same key with the time as text.
std::uint64_t now_seconds(core::CoreState& core) {
  return core.schedule_now();
}

}  // namespace

// Only successes are remembered, so a folder that failed is tested again on the next call. The
// mutex is released during the disk test, which keeps a slow folder from holding up others; two
// callers may then probe the same folder at once, each under its own file name.
base::Status cached_directory_write_check(core::CoreState& core, const std::string& folder) {
  const std::string key = write_check_key(folder);
  {
    std::lock_guard lock(core.write_check_cache.mutex);
    auto it = core.write_check_cache.value.find(key);
    if (it != core.write_check_cache.value.end()) {
      std::uint64_t at = std::stoull(it->second);
      // A success at 1000 is reused up to 1299 and tested again from 1300. A hit does not renew
      // the time. If the clock has stepped back, the unsigned difference wraps to a huge number
      // and the entry counts as expired.
      if (now_seconds(core) - at < 300) return {};
    }
  }
  if (auto st = notify::check_directory_writable(folder); !st) return st;
  std::lock_guard lock(core.write_check_cache.mutex);
  const std::uint64_t now = now_seconds(core);
  // Expired entries of all folders are dropped at each new success, so the map does not keep
  // growing with folders no longer used.
  for (auto it = core.write_check_cache.value.begin(); it != core.write_check_cache.value.end();) {
    std::uint64_t at = std::stoull(it->second);
    it = now - at >= 300 ? core.write_check_cache.value.erase(it) : std::next(it);
  }
  core.write_check_cache.value[key] = std::to_string(now);
  return {};
}

}  // namespace plumacast::notify
