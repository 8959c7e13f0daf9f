#include "plumacast/notify/save_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace plumacast::diagnostics {

Status check_free_space(std::uint64_t free_bytes, double minimum_gb) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  double threshold_d = minimum_gb * kGiB;
  std::uint64_t threshold = 0;
  if (std::isnan(threshold_d) || threshold_d <= 0) {
    threshold = 0;
  } else if (threshold_d >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    threshold = std::numeric_limits<std::uint64_t>::max();
  } else {
    threshold = static_cast<std::uint64_t>(threshold_d);
  }
  if (free_bytes >= threshold) return {};
  return fail(
      fmt::format("磁盘可用空间 {:.2f} GB，低于 {:.1f} GB 安全线，请腾出空间或选择其他目录。",
                  static_cast<double>(free_bytes) / kGiB, minimum_gb));
}

std::string volume_label(std::string_view path) {
  if (path.size() >= 3 &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':') {
    char letter = path[0] >= 'a' ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
    return std::string(1, letter) + ":";
  }
  if (path.starts_with("\\\\")) return "网络目录";
  return "未识别盘符";
}

std::string write_check_file_name() {
  unsigned char b[16];
  std::random_device random;
  for (auto& byte : b) byte = static_cast<unsigned char>(random());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return ".revuzoz-write-check-" + hex + ".tmp";
}

Status check_directory_writable(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec))
    return fail("保存目录无法创建，请重新选择目录：" + folder);
  const auto probe = std::filesystem::path(folder) / write_check_file_name();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("保存目录无法写入，请检查权限或重新选择目录：" + folder);
  static constexpr std::string_view kContent = "revuzoz-recorder-directory-check";
  bool write_failed = false;
  std::size_t done = 0;
  while (done < kContent.size()) {
    ssize_t n = ::write(fd, kContent.data() + done, kContent.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) write_failed = true;
  bool delete_failed = ::unlink(probe.c_str()) != 0;
  if (write_failed) return fail("保存目录写入检查失败");
  if (delete_failed) return fail("保存目录测试文件无法清理，请检查目录权限");
  return {};
}

}  // namespace plumacast::diagnostics

namespace plumacast::core {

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
std::uint64_t now_seconds(CoreState& core) {
  return core.schedule_now();
}

}  // namespace

Status cached_directory_write_check(CoreState& core, const std::string& folder) {
  const std::string key = write_check_key(folder);
  {
    std::lock_guard lock(core.write_check_cache.mutex);
    auto it = core.write_check_cache.value.find(key);
    if (it != core.write_check_cache.value.end()) {
      std::uint64_t at = std::stoull(it->second);
      if (now_seconds(core) - at < 300) return {};
    }
  }
  if (auto st = diagnostics::check_directory_writable(folder); !st) return st;
  std::lock_guard lock(core.write_check_cache.mutex);
  const std::uint64_t now = now_seconds(core);
  for (auto it = core.write_check_cache.value.begin(); it != core.write_check_cache.value.end();) {
    std::uint64_t at = std::stoull(it->second);
    it = now - at >= 300 ? core.write_check_cache.value.erase(it) : std::next(it);
  }
  core.write_check_cache.value[key] = std::to_string(now);
  return {};
}

}  // namespace plumacast::core
