// A seeded, structure-aware mutation loop over the MP4 readers: the made
// fixtures and byte tables are parsed into their box tree, then size fields,
// entry counts, nesting and cut points are broken. Every input must get a
// value or one of the readers' own messages (and, in the sanitizer tree, no
// report). A failing input is kept on disk with its seed.
//
// PLUMACAST_MUTATION_SEED and PLUMACAST_MUTATION_ROUNDS replay or lengthen
// a run.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../support/file_bytes.hpp"
#include "../support/temp_dir.hpp"
#include "media.hpp"
#include "mp4_bytes.hpp"
#include "plumacast/finish/media_timeline.hpp"
#include "plumacast/finish/mp4_boxes.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using namespace test_mp4;

using test_support::slurp;

// Every string literal of the readers' sources: the messages they may answer.
std::set<std::string> reader_messages() {
  std::set<std::string> out;
  const fs::path dir = fs::path(PLUMACAST_FINISH_SOURCE);
  const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (const char* name : {"mp4_boxes.cpp", "mp4_file.cpp", "mp4_file.hpp", "media_timeline.cpp"}) {
    const std::string text = test_support::slurp(dir / name);
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
      out.insert((*it)[1].str());
  }
  return out;
}

bool listed(const std::set<std::string>& messages, const std::string& m) {
  if (messages.contains(m)) return true;
  // Formatted: "缺少时间轴索引 {}" with a box type.
  if (m.starts_with("缺少时间轴索引 ") && m.size() == std::string("缺少时间轴索引 ").size() + 4)
    return true;
  return false;
}

struct BoxAt {
  std::size_t offset;
  std::uint64_t size;
  std::string type;
  std::vector<std::size_t> ancestors;  // offsets of the enclosing boxes
};

std::uint32_t get32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  b.replace(at, 4, be32(v));
}

bool is_container(const std::string& t) {
  static const std::set<std::string> kinds = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                              "dinf", "moof", "traf", "mfra", "mvex", "udta"};
  return kinds.contains(t);
}

void parse(const std::string& b, std::size_t start, std::size_t end,
           std::vector<std::size_t> ancestors, std::vector<BoxAt>& out, int depth = 0) {
  std::size_t at = start;
  while (at + 8 <= end && out.size() < 4000) {
    std::uint64_t size = get32(b, at);
    std::string type = b.substr(at + 4, 4);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= end) {
      size = (std::uint64_t(get32(b, at + 8)) << 32) | get32(b, at + 12);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return;
    out.push_back({at, size, type, ancestors});
    if (depth < 8 && (is_container(type) || type == "stsd")) {
      auto inner = ancestors;
      inner.push_back(at);
      const std::size_t skip = type == "stsd" ? 8 : 0;
      parse(b, at + header + skip, at + size, inner, out, depth + 1);
    }
    at += size;
  }
}

// Grows every enclosing 32-bit size by `by` bytes (a box grew inside them).
void grow_ancestors(std::string& b, const BoxAt& box, std::uint32_t by) {
  for (std::size_t a : box.ancestors)
    if (get32(b, a) > 1) put32(b, a, get32(b, a) + by);
}

std::string mutate(std::string b, std::mt19937_64& rng) {
  std::vector<BoxAt> boxes;
  parse(b, 0, b.size(), {}, boxes);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int rounds = 1 + int(pick(3));
  for (int r = 0; r < rounds && !boxes.empty(); ++r) {
    const BoxAt& box = boxes[pick(boxes.size())];
    switch (pick(6)) {
      case 0: {  // a size field
        const std::uint32_t cur = get32(b, box.offset);
        const std::uint32_t values[] = {0, 1, 7, 8, cur + 1, cur - 1, 0xFFFFFFFFu, cur * 2};
        put32(b, box.offset, values[pick(std::size(values))]);
        break;
      }
      case 1: {  // a 64-bit size instead of the 32-bit one
        const std::uint64_t values[] = {0,
                                        1,
                                        15,
                                        16,
                                        box.size + 8,
                                        box.size + 7,
                                        box.size + 9,
                                        ~std::uint64_t(0),
                                        std::uint64_t(1) << 63,
                                        0xFFFFFFFFull};
        b.replace(box.offset, 4, be32(1));
        b.insert(box.offset + 8, be64(values[pick(std::size(values))]));
        grow_ancestors(b, box, 8);
        break;
      }
      case 2: {  // an entry count
        static const std::set<std::string> counted = {"stts", "ctts", "stco", "co64", "stsc",
                                                      "elst", "trun", "stss", "stsd", "stsz"};
        if (!counted.contains(box.type)) break;
        const std::size_t at = box.offset + (box.type == "stsz" ? 16 : 12);
        if (at + 4 > box.offset + box.size) break;
        const std::uint32_t cur = get32(b, at);
        const std::uint32_t values[] = {
            0, 1, cur + 1, cur - 1, 0x7FFFFFFFu, 0xFFFFFFFFu, std::uint32_t(rng())};
        put32(b, at, values[pick(std::size(values))]);
        break;
      }
      case 3: {  // a trak nested inside itself (or any box inside its parent)
        if (box.size > 1 << 16 || box.ancestors.empty()) break;
        if (get32(b, box.offset) != box.size) break;
        const std::string copy = b.substr(box.offset, box.size);
        const std::size_t into = box.offset + 8;
        b.insert(into, copy);
        put32(b, box.offset, std::uint32_t(box.size * 2));
        grow_ancestors(b, box, std::uint32_t(box.size));
        break;
      }
      case 4: {  // a cut near a box boundary
        std::size_t at = box.offset + std::min<std::size_t>(pick(24), box.size);
        if (at < b.size()) b.resize(at);
        break;
      }
      default: {  // a few bytes of a box header or fields
        const std::size_t span = std::min<std::uint64_t>(box.size, 64);
        for (int i = 0; i < 3; ++i) b[box.offset + pick(span)] = char(rng());
        break;
      }
    }
    boxes.clear();
    parse(b, 0, b.size(), {}, boxes);
  }
  return b;
}

std::vector<std::string> seeds() {
  Track video;
  video.stbl_children = table("stts", 0, {{250, 512}, {1, 100}}) + table("ctts", 0, {{250, 1024}}) +
                        stsd(visual_entry("avc1", avcc(100)));
  video.edts_children = elst({{10000, 1024}});
  Track audio;
  audio.kind = "soun";
  audio.track_id = 2;
  audio.mdhd_box = mdhd_v1(48000);
  audio.stbl_children = table("stts", 0, {{480, 1024}});
  std::vector<std::string> out = {
      movie({video, audio}), movie({video}),
      ftyp() + box64("moov", mvhd_v1(1000, 40000) + video.bytes()) + mdat()};
  for (const char* f :
       {"av.mp4", "av_faststart.mp4", "frag_stopped.mp4", "frag_killed.mp4", "hevc.mp4"})
    out.push_back(test_support::slurp(test_media::media(f)));
  return out;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(Mp4Mutation, EveryInputGetsAValueOrAListedMessage) {
  const std::set<std::string> messages = reader_messages();
  ASSERT_GT(messages.size(), 20u);
  const auto corpus = seeds();
  for (const auto& s : corpus) ASSERT_GT(s.size(), 100u);
  const std::uint64_t base = env_number("PLUMACAST_MUTATION_SEED", 20261215);
  const std::uint64_t rounds = env_number("PLUMACAST_MUTATION_ROUNDS", 1500);
  // Kept where a crash leaves it: the input being read and its seed.
  const fs::path keep =
      fs::temp_directory_path() / ("plumacast-mp4-mutation-" + std::to_string(::getpid()));
  fs::create_directories(keep);
  const fs::path input = keep / "input.mp4";

  int answered_with_value = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const std::uint64_t seed = base + i;
    std::mt19937_64 rng(seed);
    const std::string bytes = mutate(corpus[seed % corpus.size()], rng);
    write_file(input, bytes);
    std::ofstream(keep / "seed") << seed << "\n";

    auto boxes = finish::check_mp4_boxes(input);
    auto timelines = finish::read_track_timelines(input);
    answered_with_value += boxes.has_value() + timelines.has_value();
    bool ok = true;
    if (!boxes && !listed(messages, boxes.error().message)) ok = false;
    if (!timelines && !listed(messages, timelines.error().message)) ok = false;
    if (!ok) {
      const fs::path kept = keep / ("failed-" + std::to_string(seed) + ".mp4");
      fs::copy_file(input, kept, fs::copy_options::overwrite_existing);
      ADD_FAILURE() << "seed " << seed << " (input kept at " << kept << "): boxes "
                    << (boxes ? "ok" : boxes.error().message) << "; timelines "
                    << (timelines ? "ok" : timelines.error().message);
    }
  }
  // The loop reaches past the first check, not only into errors.
  EXPECT_GT(answered_with_value, int(rounds / 20));
  fs::remove(input);
  fs::remove(keep / "seed");
  std::error_code ec;
  fs::remove(keep, ec);  // only when empty: a kept failure stays
}

}  // namespace
}  // namespace plumacast
