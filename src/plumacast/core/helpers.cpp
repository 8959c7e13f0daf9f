/*
 * Independent helpers for checking text, joining two files into an open descriptor, and looking up
 * recent failures by key.
 */
#include "plumacast/core/helpers.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"

namespace plumacast::core {

std::optional<std::string_view> utf8_or_none(std::optional<std::string_view> piece) {
  if (!piece || !base::text::is_valid_utf8(*piece)) return std::nullopt;
  return piece;
}

namespace {

base::Error file_error(const std::filesystem::path& path, int err) {
  return {fmt::format("{}: {}", path.string(), std::strerror(err))};
}

}  // namespace

// Takes over output_fd and closes it on success and failure alike, so the caller must not use or
// close it afterwards. Bytes go in from the descriptor's current position, and a failure leaves
// what was already written in place.
base::Result<std::uint64_t> concat_into_file(std::array<std::filesystem::path, 2> inputs,
                                             int output_fd) {
  auto run = [&]() -> base::Result<std::uint64_t> {
    std::uint64_t total = 0;
    char buffer[8192];
    for (const auto& input : inputs) {
      int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return base::fail(file_error(input, errno));
      for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
          if (errno == EINTR) continue;
          // Saved first, because close() may overwrite errno.
          int err = errno;
          ::close(in);
          return base::fail(file_error(input, err));
        }
        if (got == 0) break;
        ssize_t off = 0;
        // A write may accept only part of the buffer: if 8192 bytes were read and 5000 written,
        // the next round sends the remaining 3192.
        while (off < got) {
          ssize_t put = ::write(output_fd, buffer + off, static_cast<std::size_t>(got - off));
          if (put < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(in);
            return base::fail(base::Error{std::strerror(err)});
          }
          off += put;
        }
        total += static_cast<std::uint64_t>(got);
      }
      ::close(in);
    }
    // Write errors can surface only when data is flushed, so the total is returned only after the
    // sync succeeds.
    if (::fsync(output_fd) != 0) return base::fail(base::Error{std::strerror(errno)});
    return total;
  };
  auto result = run();
  ::close(output_fd);
  return result;
}

std::size_t FailureKeyHash::operator()(const FailureKey& key) const noexcept {
  std::size_t h;
  // Copying the bytes avoids an unaligned read; the key must hold at least sizeof(std::size_t)
  // bytes.
  std::memcpy(&h, key.data(), sizeof h);  // the key is a digest: its bytes are already mixed
  return h;
}

std::uint32_t recent_failure_count(const FailureCounts& counts, const FailureKey& key,
                                   std::chrono::steady_clock::time_point now) {
  if (counts.empty()) return 0;
  auto it = counts.find(key);
  if (it == counts.end()) return 0;
  // A failure stamped later than now counts as just happened.
  auto elapsed = now > it->second.last_failure ? now - it->second.last_failure
                                               : std::chrono::steady_clock::duration::zero();
  // Whole seconds are compared, with the fraction cut off: 59.9 s still returns the count, 60 s
  // returns 0. The expired entry stays in the map.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() <= 59)
    return it->second.count;
  return 0;
}

bool is_about_blank(std::string_view address) {
  return address == "about:blank";
}

}  // namespace plumacast::core
