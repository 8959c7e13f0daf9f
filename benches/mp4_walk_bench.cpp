// mp4_walk_bench DIR [SIZE_MIB]: how the MP4 container check compares with
// reading the whole file. Writes two files of SIZE_MIB (default 2048) into
// DIR: dense moof/mdat pairs of 1-8 KiB, and the recorder's layout with
// 1 MiB fragments. For each it prints, best of 5 with a warm cache, the time
// of `cat F >/dev/null` divided by the time of the check (1.0: as fast as a
// plain read) and the bytes the check read (rchar).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "plumacast/finish/mp4_boxes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string box(std::string_view type, std::string_view payload) {
  return be32(std::uint32_t(8 + payload.size())) + std::string(type) + std::string(payload);
}
std::string full(std::string_view type, std::string_view body) {
  return box(type, std::string(4, '\0') + std::string(body));
}

std::string header() {
  std::string mvhd =
      full("mvhd", be32(0) + be32(0) + be32(1000) + be32(2000) + std::string(80, '\0'));
  std::string trex = full("trex", be32(1) + be32(1) + be32(40) + be32(0) + be32(0));
  return box("ftyp", "isom" + be32(512) + "isomiso6") + box("moov", mvhd + box("mvex", trex));
}

std::string fragment(std::uint32_t sequence, std::uint32_t samples) {
  std::string tfhd = full("tfhd", be32(1));
  std::string trun = full("trun", be32(samples));  // default sizes and durations
  return box("moof", full("mfhd", be32(sequence)) + box("traf", tfhd + trun));
}

// Writes the file: the header, then fragments of `min`..`max` bytes of data.
void write_layout(const fs::path& path, std::uint64_t total, std::size_t min, std::size_t max) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(7);
  std::string data(max, '\x5a');
  out << header();
  std::uint64_t written = 0;
  for (std::uint32_t seq = 1; written < total; ++seq) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(min, max)(rng);
    const std::string moof = fragment(seq, 1);
    out << moof << be32(std::uint32_t(8 + n)) << "mdat";
    out.write(data.data(), std::streamsize(n));
    written += moof.size() + 8 + n;
  }
}

std::uint64_t rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void measure(const char* name, const fs::path& file) {
  const std::string cat = fmt::format("cat '{}' >/dev/null", file.string());
  if (std::system(cat.c_str()) != 0) std::fprintf(stderr, "cat failed\n");  // warms the cache
  double best_cat = 1e9, best_walk = 1e9;
  std::uint64_t read_bytes = 0;
  bool ok = false;
  std::string error;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    if (std::system(cat.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
    best_cat = std::min(best_cat, seconds_since(t));
    const std::uint64_t before = rchar();
    t = Clock::now();
    auto r = plumacast::finish::check_mp4_boxes(file);
    best_walk = std::min(best_walk, seconds_since(t));
    read_bytes = rchar() - before;
    ok = r.has_value();
    if (!r) error = r.error().message;
  }
  const auto size = fs::file_size(file);
  fmt::print(
      "{}: {} bytes; cat {:.3f} s, check {:.3f} s, ratio {:.2f}; read {} bytes ({:.2f} %){}\n",
      name, size, best_cat, best_walk, best_cat / best_walk, read_bytes,
      100.0 * double(read_bytes) / double(size), ok ? "" : "; check: " + error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: mp4_walk_bench DIR [SIZE_MIB]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t mib = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  fs::create_directories(dir);
  const std::uint64_t total = mib << 20;
  const fs::path dense = dir / "dense.mp4", recorder = dir / "recorder.mp4";
  write_layout(dense, total, 1024, 8192);
  write_layout(recorder, total, 1 << 20, 1 << 20);
  measure("dense 1-8 KiB fragments", dense);
  measure("recorder 1 MiB fragments", recorder);
  fs::remove(dense);
  fs::remove(recorder);
  return 0;
}
