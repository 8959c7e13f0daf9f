// The read-ahead window of the MP4 reader: whatever sizes its windows grow
// to on a dense run, and shrink back to after a jump, every read returns the
// file's own bytes.

#include "plumacast/finish/mp4_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "../support/temp_dir.hpp"

namespace plumacast {
namespace {

unsigned char byte_at(std::uint64_t offset) {
  return static_cast<unsigned char>((offset * 2654435761u) >> 13);
}

TEST(Mp4File, DenseRunsAndJumpsReadTheFilesOwnBytes) {
  test_support::TempDir dir("plumacast-mp4-file");
  const auto path = dir.path() / "f.bin";
  constexpr std::uint64_t kSize = 6u << 20;
  {
    std::ofstream out(path, std::ios::binary);
    std::string data(kSize, '\0');
    for (std::uint64_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(byte_at(i));
    out << data;
  }
  auto file = core::Mp4File::open(path);
  ASSERT_TRUE(file);
  std::mt19937 rng(11);
  std::uint64_t pos = 0;
  int reads = 0;
  while (pos + 16 <= kSize) {
    std::array<unsigned char, 16> got{};
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 16)(rng);
    ASSERT_TRUE(file->read_at(pos, std::span(got.data(), n))) << pos;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], byte_at(pos + i)) << pos + i;
    ++reads;
    // Mostly small steps (a dense run), now and then a jump of a few MiB
    // that the small window follows, or a step back into the window.
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
    if (kind == 0) {
      pos += std::uniform_int_distribution<std::uint64_t>(1 << 20, 2 << 20)(rng);
    } else if (kind == 1 && pos > 64) {
      pos -= 64;
    } else {
      pos += std::uniform_int_distribution<std::uint64_t>(1, 8192)(rng);
    }
  }
  EXPECT_GT(reads, 300);
  // A read that meets the end of the file early fails.
  std::array<unsigned char, 8> tail{};
  EXPECT_FALSE(file->read_at(kSize - 4, tail));
  // The windows never read far beyond what the walk covers.
  EXPECT_LE(file->bytes_read(), 2 * kSize);
}

}  // namespace
}  // namespace plumacast
