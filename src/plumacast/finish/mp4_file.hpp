#pragma once
// A read-only MP4 file for the box readers: exact reads at absolute offsets
// through one read-ahead window, so a walk over thousands of small boxes costs
// a few large reads, while a walk that skips megabytes of media data between
// headers reads little more than the headers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::finish {

class Mp4File {
 public:
  // Opens without any lock, so a recorder may still write and a user may
  // still delete the file; the length is the one seen at open.
  static base::Result<Mp4File> open(const std::filesystem::path& path);

  Mp4File(Mp4File&& other) noexcept;
  Mp4File& operator=(Mp4File&& other) noexcept;
  Mp4File(const Mp4File&) = delete;
  Mp4File& operator=(const Mp4File&) = delete;
  ~Mp4File();

  std::uint64_t length() const { return length_; }

  // Exactly out.size() bytes from `offset`; the end of the file reached early
  // is an error, interrupted reads are retried.
  base::Status read_at(std::uint64_t offset, std::span<unsigned char> out);

  // Bytes asked of the system so far (what /proc/PID/io counts as rchar).
  std::uint64_t bytes_read() const { return bytes_read_; }
  // System read calls so far: what a walk costs beyond the bytes themselves.
  std::uint64_t system_reads() const { return system_reads_; }

 private:
  Mp4File(int fd, std::uint64_t length);
  base::Result<std::size_t> pread_full(std::uint64_t offset, unsigned char* out, std::size_t size);

  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::vector<unsigned char> window_;
  std::uint64_t window_start_ = 0;
  std::size_t window_size_ = 0;
  bool window_used_ = false;
  std::size_t dense_window_ = 64 * 1024;
  bool advised_ = false;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t system_reads_ = 0;
};

// The message of a read that met the end of the file early.
inline constexpr const char* kUnexpectedEndOfFile = "读取文件时意外到达文件末尾";

inline std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint64_t read_be64(const unsigned char* p) {
  return (std::uint64_t{read_be32(p)} << 32) | read_be32(p + 4);
}

}  // namespace plumacast::finish
