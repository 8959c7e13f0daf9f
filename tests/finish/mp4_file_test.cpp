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

// A file whose every byte is byte_at(its offset).
void write_known_bytes(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string data(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>(byte_at(i));
  out << data;
}

TEST(Mp4File, DenseRunsAndJumpsReadTheFilesOwnBytes) {
  test_support::TempDir dir("plumacast-mp4-file");
  const auto path = dir.path() / "f.bin";
  constexpr std::uint64_t kSize = 6u << 20;
  write_known_bytes(path, kSize);
  auto file = finish::Mp4File::open(path);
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

// A walk over small boxes read whole, where a box crosses the end of nearly
// every read window: the window stays wide, so the walk costs about one system
// read per MiB, not one per box.
TEST(Mp4File, BoxesCrossingTheWindowsEndKeepTheDenseWindow) {
  test_support::TempDir dir("plumacast-mp4-file");
  const auto path = dir.path() / "dense.bin";
  constexpr std::uint64_t kSize = 64u << 20;
  write_known_bytes(path, kSize);
  auto file = finish::Mp4File::open(path);
  ASSERT_TRUE(file);
  // Whole small boxes of 4000 bytes, 4093 apart (a prime, so the reads meet
  // every alignment of the window's end): nearly every window's end is
  // crossed by one of them.
  std::vector<unsigned char> got(4000);
  for (std::uint64_t pos = 0; pos + got.size() <= kSize; pos += 4093) {
    ASSERT_TRUE(file->read_at(pos, got)) << pos;
    ASSERT_EQ(got.back(), byte_at(pos + got.size() - 1)) << pos;
  }
  EXPECT_LE(file->system_reads(), 2 * (kSize >> 20) + 16);
  EXPECT_LE(file->bytes_read(), kSize + (2u << 20));
}

}  // namespace
}  // namespace plumacast
