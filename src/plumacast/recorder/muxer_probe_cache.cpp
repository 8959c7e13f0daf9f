/*
 * Stores yes-or-no muxer answers as a small JSON array on disk, one object per ffmpeg path. Both
 * entry points first stat the binary and give up without an identity. A lookup then scans the
 * array for an entry that matches in every identity field; a store rereads the array, leaves out
 * the entry for the same path, appends the new one and swaps the file in by rename. Nothing stays
 * in memory between calls, so the cache file is the only shared state.
 */
#include "plumacast/recorder/muxer_probe_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "plumacast/base/json.hpp"

namespace plumacast::recorder {

namespace {

namespace fs = std::filesystem;

// A store drops entries from the front until fewer than this remain, then appends: with 8 others
// kept, the oldest goes and the new one becomes the eighth.
constexpr std::size_t kMaxEntries = 8;

struct Identity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
};

std::optional<Identity> identity_of(const fs::path& ffmpeg) {
  // A bare name is found through PATH at launch: no one file to vouch for.
  if (!ffmpeg.is_absolute()) return std::nullopt;
  struct stat st {};
  // stat follows symbolic links, so a link pointed at another binary changes the identity although
  // the path stays the same.
  if (::stat(ffmpeg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool same(const base::json::Value& entry, const std::string& path, const Identity& id) {
  auto u64 = [&](const char* k, std::uint64_t v) {
    return entry.contains(k) && entry[k].is_number_unsigned() && entry[k].get<std::uint64_t>() == v;
  };
  auto i64 = [&](const char* k, std::int64_t v) {
    return entry.contains(k) && entry[k].is_number_integer() && entry[k].get<std::int64_t>() == v;
  };
  // The boolean test belongs to the match: kept_muxer_answer reads the answer without checking its
  // type again.
  return entry.contains("path") && entry["path"].is_string() &&
         entry["path"].get_ref<const std::string&>() == path && u64("device", id.device) &&
         u64("inode", id.inode) && u64("size", id.size) && i64("mtime_ns", id.mtime_ns) &&
         i64("ctime_ns", id.ctime_ns) && entry.contains("hybrid_fragmented") &&
         entry["hybrid_fragmented"].is_boolean();
}

base::json::Value read_entries(const fs::path& cache_file) {
  std::ifstream in(cache_file, std::ios::binary);
  if (!in) return base::json::Value::array();
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = base::json::parse(text.str(), base::json::Repeats::last_wins);
  // Anything but an array counts as an empty cache, so the next store starts a fresh one.
  if (!parsed || !parsed->is_array()) return base::json::Value::array();
  base::json::Value entries = base::json::Value::array();
  for (auto& e : *parsed)
    if (e.is_object()) entries.push_back(std::move(e));
  return entries;
}

}  // namespace

std::optional<bool> kept_muxer_answer(const fs::path& cache_file, const fs::path& ffmpeg) {
  const auto id = identity_of(ffmpeg);
  if (!id) return std::nullopt;
  for (const auto& entry : read_entries(cache_file)) {
    if (same(entry, ffmpeg.string(), *id)) return entry["hybrid_fragmented"].get<bool>();
  }
  return std::nullopt;
}

void keep_muxer_answer(const fs::path& cache_file, const fs::path& ffmpeg, bool hybrid_fragmented) {
  const auto id = identity_of(ffmpeg);
  if (!id) return;
  base::json::Value entries = read_entries(cache_file);
  base::json::Value kept = base::json::Value::array();
  for (auto& e : entries) {
    // Only the path is compared, so an updated ffmpeg replaces its outdated entry instead of using
    // up a second place.
    if (!(e.contains("path") && e["path"] == ffmpeg.string())) kept.push_back(std::move(e));
  }
  while (kept.size() >= kMaxEntries) kept.erase(kept.begin());
  base::json::Value entry = base::json::Value::object();
  entry["path"] = ffmpeg.string();
  entry["device"] = id->device;
  entry["inode"] = id->inode;
  entry["size"] = id->size;
  entry["mtime_ns"] = id->mtime_ns;
  entry["ctime_ns"] = id->ctime_ns;
  entry["hybrid_fragmented"] = hybrid_fragmented;
  kept.push_back(std::move(entry));
  std::string text;
  base::json::Writer w(text);
  w.value(kept);
  std::error_code ec;
  fs::create_directories(cache_file.parent_path(), ec);
  // Written beside the target so that the rename stays within one file system and readers see the
  // old or the new file whole. The process id keeps two processes off each other's temporary file.
  const fs::path tmp = cache_file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text)) {
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, cache_file, ec);
  if (ec) fs::remove(tmp, ec);
}

}  // namespace plumacast::recorder
