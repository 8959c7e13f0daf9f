#include "plumacast/finish/mp4_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace plumacast::finish {
namespace {

// A dense run of small boxes is read in windows that start at this size and
// double with every further dense read up to kMaxWindow, so a file that is
// nearly all headers costs few system calls. After a jump far past the
// window (over media data) only a small window is read, so the headers
// between large media boxes cost a few KiB each, and the next dense run
// starts small again.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kMaxWindow = 1024 * 1024;
constexpr std::size_t kSmallWindow = 4 * 1024;

std::string system_message(int err) {
  return std::generic_category().message(err);
}

}  // namespace

Mp4File::Mp4File(int fd, std::uint64_t length) : fd_(fd), length_(length) {}

Mp4File::Mp4File(Mp4File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      length_(other.length_),
      window_(std::move(other.window_)),
      window_start_(other.window_start_),
      window_size_(other.window_size_),
      window_used_(other.window_used_),
      dense_window_(other.dense_window_),
      advised_(other.advised_),
      bytes_read_(other.bytes_read_),
      system_reads_(other.system_reads_) {}

Mp4File& Mp4File::operator=(Mp4File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
    window_ = std::move(other.window_);
    window_start_ = other.window_start_;
    window_size_ = other.window_size_;
    window_used_ = other.window_used_;
    dense_window_ = other.dense_window_;
    advised_ = other.advised_;
    bytes_read_ = other.bytes_read_;
    system_reads_ = other.system_reads_;
  }
  return *this;
}

Mp4File::~Mp4File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<Mp4File> Mp4File::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(system_message(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(system_message(err));
  }
  return Mp4File(fd, static_cast<std::uint64_t>(st.st_size));
}

base::Result<std::size_t> Mp4File::pread_full(std::uint64_t offset, unsigned char* out,
                                              std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    ++system_reads_;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(system_message(errno));
    }
    bytes_read_ += static_cast<std::uint64_t>(n);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Status Mp4File::read_at(std::uint64_t offset, std::span<unsigned char> out) {
  std::size_t size = out.size();
  if (size == 0) return {};
  if (window_used_ && offset >= window_start_ && offset - window_start_ <= window_size_ &&
      size <= window_size_ - (offset - window_start_)) {
    std::memcpy(out.data(), window_.data() + (offset - window_start_), size);
    return {};
  }
  if (size > kWindow) {
    auto got = pread_full(offset, out.data(), size);
    if (!got) return base::fail(got.error());
    if (*got < size) return base::fail(kUnexpectedEndOfFile);
    return {};
  }
  // Ahead of the window by less than a window, or a header that crosses the
  // window's end: a dense run, read widely. Treating the crossing header as a
  // jump would shrink the window back at every window's end of a dense file.
  bool dense =
      !window_used_ || (offset >= window_start_ && offset - window_start_ < window_size_ + kWindow);
  if (!dense) {
    dense_window_ = kWindow;
  } else if (window_used_ && dense_window_ < kMaxWindow) {
    dense_window_ *= 2;
    // A long dense run reads the file front to back: let the system read
    // ahead as widely as it does for a plain sequential read.
    if (!advised_) {
      advised_ = true;
      ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  std::size_t want = std::max(size, dense ? dense_window_ : kSmallWindow);
  if (window_.size() < want) window_.resize(want);
  auto got = pread_full(offset, window_.data(), want);
  if (!got) {
    window_used_ = false;
    return base::fail(got.error());
  }
  window_start_ = offset;
  window_size_ = *got;
  window_used_ = true;
  if (*got < size) return base::fail(kUnexpectedEndOfFile);
  std::memcpy(out.data(), window_.data(), size);
  return {};
}

}  // namespace plumacast::finish
