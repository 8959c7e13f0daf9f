/*
 * Joins two MP3 files byte for byte into a new third file and later deletes the two sources.
 * merge_tail screens names, sizes and first frame headers, creates the new file under a fresh
 * name, copies on a worker pool and then checks the result against what it saw at the start. The
 * MergedTail it returns owns the new file: until keep() runs, its destructor unlinks it.
 * remove_merged_sources calls keep() first, so it belongs after whatever commits the new path.
 */
#include "plumacast/finish/mp3_segments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/os/blocking_pool.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotRegular = "音频片段不是普通文件，保留原文件";
constexpr std::string_view kChanged = "合并期间原音频发生变化，原文件保留";

std::unexpected<base::Error> system_error(std::string_view what, const fs::path& p, int err) {
  return base::fail(
      fmt::format("{}：{}：{}", what, base::text::lossy_utf8(p.string()), std::strerror(err)));
}

bool has_mp3_name(const fs::path& p) {
  std::string e = p.extension().string();
  if (e.size() != 4) return false;
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e == ".mp3";
}

bool valid_utf8(const std::string& s) {
  return base::text::lossy_utf8(s) == s;
}

// Owns one descriptor and closes it once. Copying is deleted because two owners would close the
// same number twice, perhaps after it was reused. A negative value marks a failed open and is not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends all of `from` to `out`; the bytes copied.
base::Result<std::uint64_t> append_file(int out, const fs::path& from, const fs::path& out_path,
                                        std::stop_token stop) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return system_error("无法读取音频片段", from, errno);
  std::uint64_t total = 0;
  char buf[65536];
  for (;;) {
    if (stop.stop_requested()) return base::fail("音频尾段写入已取消");
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("无法读取音频片段", from, errno);
    if (n == 0) return total;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next turn offers
    // the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return system_error("无法写入合并音频", out_path, errno);
      done += w;
    }
    total += static_cast<std::uint64_t>(n);
  }
}

// Created at the first merge and shared by all later ones.
os::BlockingPool& copy_pool() {
  static os::BlockingPool pool("mp3-merge", 2);
  return pool;
}

}  // namespace

MergedTail::MergedTail(fs::path path, SegmentInfo previous, SegmentInfo tail)
    : path_(std::move(path)), previous_(std::move(previous)), tail_(std::move(tail)) {}

MergedTail::MergedTail(MergedTail&& other) noexcept
    : path_(std::move(other.path_)),
      previous_(std::move(other.previous_)),
      tail_(std::move(other.tail_)),
      armed_(other.armed_) {
  // The moved-from value must not unlink the path the new value now owns.
  other.armed_ = false;
}

MergedTail::~MergedTail() {
  if (armed_ && !path_.empty()) ::unlink(path_.c_str());
}

base::Result<SegmentInfo> segment_file_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error("无法读取音频片段信息", path, errno);
  if (!S_ISREG(st.st_mode)) return base::fail(std::string(kNotRegular));
  return SegmentInfo{path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec};
}

base::Result<std::array<unsigned char, 4>> first_frame_header(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return system_error("无法读取音频片段", path, errno);
  unsigned char buf[512];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(in.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("无法读取音频片段", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // An MPEG audio frame starts with eleven one bits, hence 0xFF and then at least 0xE0. A file
  // that opens with an ID3 tag fails here, since its first byte is a letter.
  if (got < 4 || buf[0] != 0xFF || buf[1] < 0xE0)
    return base::fail("音频片段不是预期的 MP3 帧，保留原文件");
  const std::string_view bytes(reinterpret_cast<const char*>(buf), got);
  // These tags mark an index frame that describes one file's length; after a join it would no
  // longer match the audio.
  for (std::string_view tag : {"Xing", "Info", "VBRI"})
    if (bytes.find(tag) != std::string_view::npos)
      return base::fail("片段含有独立时长索引，不能按连续帧合并");
  return std::array<unsigned char, 4>{buf[0], buf[1], buf[2], buf[3]};
}

base::Result<MergedTail> merge_tail(const std::string& ffmpeg, const fs::path& previous,
                                    const fs::path& tail, std::stop_token stop) {
  if (previous == tail || previous.parent_path() != tail.parent_path() || !has_mp3_name(previous) ||
      !has_mp3_name(tail))
    return base::fail("只允许收尾同目录下的 MP3 分段");
  auto info_p = segment_file_info(previous);
  if (!info_p) return base::fail(info_p.error());
  auto info_t = segment_file_info(tail);
  if (!info_t) return base::fail(info_t.error());
  // The tail must have 1 to 4095 bytes and the previous segment at least 4097; a pair of 5000 and
  // 4096 is refused.
  if (info_p->size < 4097 || info_t->size == 0 || info_t->size > 4095)
    return base::fail("不是可合并的极短音频尾段");
  auto header_p = first_frame_header(previous);
  if (!header_p) return base::fail(header_p.error());
  auto header_t = first_frame_header(tail);
  if (!header_t) return base::fail(header_t.error());
  const auto& hp = *header_p;
  const auto& ht = *header_t;
  // Compares version, layer, bit rate, sample rate and channel mode, and masks out bits that may
  // differ between frames of one stream, such as the CRC flag, padding and mode extension. Third
  // bytes 0x90 and 0x92 differ only in padding, and both give 0x90 under 0xFC.
  if ((hp[1] & 0xFE) != (ht[1] & 0xFE) || (hp[2] & 0xFC) != (ht[2] & 0xFC) ||
      (hp[3] & 0xC0) != (ht[3] & 0xC0))
    return base::fail("音频分段编码参数不一致，保留原文件");

  const std::string stem = previous.stem().string();
  if (stem.empty() || !valid_utf8(stem)) return base::fail("音频文件名无效");
  const fs::path merged_path =
      previous.parent_path() /
      fmt::format("{}_含尾段_{}.mp3", stem, base::ids::new_uuid_v4().substr(0, 8));

  // O_EXCL|O_NOFOLLOW: never write through a name that already exists.
  const int raw =
      ::open(merged_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (raw < 0) return system_error("无法创建合并音频", merged_path, errno);
  // Shared with the copy task, which may outlive this call after a timeout; the descriptor closes
  // when the last holder lets go.
  auto fd = std::make_shared<Fd>(raw);
  // Made right after the file exists, so each error return below deletes it.
  MergedTail merged(merged_path, *info_p, *info_t);

  if (info_p->size > UINT64_MAX - info_t->size) return base::fail("音频大小异常");
  const std::uint64_t expected = info_p->size + info_t->size;

  base::Result<std::uint64_t> copied = base::fail("音频尾段写入任务异常");
  try {
    auto future = copy_pool().submit(
        [fd, previous, tail, merged_path, stop]() -> base::Result<std::uint64_t> {
          auto a = append_file(fd->get(), previous, merged_path, stop);
          if (!a) return a;
          auto b = append_file(fd->get(), tail, merged_path, stop);
          if (!b) return b;
          // Flushes the joined data before the caller can commit the path and drop the sources.
          if (::fsync(fd->get()) != 0) return system_error("无法写入合并音频", merged_path, errno);
          return *a + *b;
        });
    auto got = future.get_for(std::chrono::seconds(600), stop);
    if (got)
      copied = std::move(*got);
    else if (got.error() == os::FutureError::stopped)
      copied = base::fail("音频尾段写入任务异常: 已取消");
    else if (got.error() == os::FutureError::timed_out)
      copied = base::fail("音频尾段写入任务异常: 超时");
  } catch (const std::exception& e) {
    copied = base::fail(fmt::format("音频尾段写入任务异常: {}", e.what()));
  }
  if (!copied) return base::fail(copied.error());
  if (*copied != expected) return base::fail(std::string(kChanged));
  // Size alone would miss a source rewritten at equal length, so size and modification time are
  // both compared with the values taken before the copy.
  for (const auto* before : {&*info_p, &*info_t}) {
    auto now = segment_file_info(before->path);
    if (!now || !now->same_state(*before)) return base::fail(std::string(kChanged));
  }
  if (auto checked = finish::check_integrity(ffmpeg, merged_path); !checked)
    return base::fail(checked.error());
  return merged;
}

RemovedSources remove_merged_sources(MergedTail& merged) {
  // Comes first so that the merged file survives even when a source cannot be deleted.
  merged.keep();
  RemovedSources out{merged.path(), {}};
  for (const auto* before : {&merged.previous(), &merged.tail()}) {
    auto now = segment_file_info(before->path);
    if (now && now->same_state(*before) && ::unlink(before->path.c_str()) == 0) continue;
    out.leftovers.push_back(
        fmt::format("合并前片段已保留：{}", base::text::lossy_utf8(before->path.string())));
  }
  return out;
}

}  // namespace plumacast::finish
