/*
 * Exports a finished transcript as TXT or SRT, from the user's choice of target to the final
 * rename. The command checks the format and job, asks for a path, takes the export permit and
 * hands over to the writer. The writer reads segments page by page, converts them to simplified
 * Chinese and appends them to a temporary file beside the target. The store is locked only for
 * each read, so the job is read again at the end and compared before the target is replaced.
 */
#include "plumacast/review/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/os/folder_sync.hpp"
#include "plumacast/review/audio.hpp"
#include "plumacast/review/convert.hpp"
#include "plumacast/review/timecode.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace fs = std::filesystem;

namespace {

// A threshold, not a limit: with 8000 bytes held, a 500-byte piece makes the buffer 8500 and all
// of it is written at once.
constexpr std::size_t kBufferSize = 8192;

// A subtitle reader ends a cue at a blank line and drops an empty cue, so
// line ends are made LF, blank lines dropped and each line trimmed.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  auto push = [&] {
    auto t = base::text::trim(current);
    if (!t.empty()) lines.emplace_back(t);
    current.clear();
  };
  // CRLF counts as two breaks, and the empty line between them is dropped: "a\r\n\r\n b " gives
  // "a" and "b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      push();
    } else {
      current += text[i];
    }
  }
  // The last line may have no line end after it, so what is left is pushed here.
  push();
  return lines;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

std::string system_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The temporary file beside the target: removed unless it was moved.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // The file sits in the target's own folder so that the later rename stays within one filesystem.
  // O_EXCL refuses a name already in use, and a failed open clears the path so that the destructor
  // removes nothing.
  base::Status create(const fs::path& folder) {
    path_ = folder / (".revuzoz-review-" + base::ids::new_uuid_v4() + ".tmp");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      path_.clear();
      return base::fail("导出目录无法写入");
    }
    return {};
  }
  base::Status append(std::string_view bytes) {
    buffer_ += bytes;
    if (buffer_.size() >= kBufferSize) return flush();
    return {};
  }
  base::Status flush() {
    std::size_t off = 0;
    // write may take only part of the bytes, so the loop goes on from the offset. EINTR is
    // retried, and a result of zero is reported as EIO instead of looping forever.
    while (off < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::fail(system_text(n < 0 ? errno : EIO));
      off += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
  }
  base::Status finish() {
    if (auto st = flush(); !st) return st;
    if (::fsync(fd_) != 0) return base::fail(system_text(errno));
    const int fd = fd_;
    // The descriptor is given up before close, even if close fails, because a second close could
    // hit a number already reused. The path stays set, so a failure here still removes the file.
    fd_ = -1;
    if (::close(fd) != 0) return base::fail(system_text(errno));
    return {};
  }
  const fs::path& path() const { return path_; }
  // To be called only after a successful rename; from then on the destructor has no file to
  // remove.
  void moved() { path_.clear(); }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string buffer_;
};

// Takes what follows the last dot: "talk.final.SRT" gives "SRT", and ".srt" gives "srt", where
// path::extension would give nothing.
std::string extension_of(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return name.substr(dot + 1);
}

// Resolves links and ".." on both sides. A path that does not exist cannot be resolved and counts
// as different, which is the normal case for a new target.
bool same_canonical(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

base::Status replace_file(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return base::fail("导出文件替换失败，原文件保留");
  os::sync_folder(target.parent_path());
  return {};
}

base::Status export_transcript(core::CoreState& core, std::string_view job_id,
                               const fs::path& target, bool srt) {
  store::ReviewJob job;
  model::Recording recording;
  {
    // Job and recording are moved out as local values, so the lock ends with this block and is not
    // held during file work.
    auto db = core.store.lock();
    auto found = store::get_job(*db, job_id);
    if (!found) return base::fail(std::move(found.error()));
    if (!*found) return base::fail("逐字稿不存在");
    job = std::move(**found);
    auto rec = store::get_recording(*db, job.recording_id);
    if (!rec)
      return base::fail(store::is_no_row(rec.error()) ? base::Error{"录像记录不存在"}
                                                      : rec.error());
    recording = std::move(*rec);
  }
  if (job.status != "completed") return base::fail("请等待逐字稿生成完成后导出");

  const std::string expected = srt ? "srt" : "txt";
  std::string ext = extension_of(target);
  // Lowers ASCII letters only, independent of locale, so "SRT" is accepted for "srt".
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext.size() != 3 || ext != expected) return base::fail("导出文件扩展名必须为 " + expected);

  std::error_code ec;
  // symlink_status looks at the link itself, so a link to nothing is refused too; a missing target
  // passes.
  if (fs::symlink_status(target, ec).type() == fs::file_type::symlink && !ec) {
    return base::fail("请勿导出到符号链接");
  }
  const fs::path source(job.file_path);
  // The plain comparison still catches the recording's own path when the file is gone and
  // canonical fails.
  if (target == source || same_canonical(target, source)) return base::fail("不能覆盖原始录像文件");
  if (target.parent_path().empty()) return base::fail("导出目录无效");

  TempFile out;
  if (auto st = out.create(target.parent_path()); !st) return st;
  if (!srt) {
    const std::string header =
        fmt::format("{} · 逐字稿\n录制文件：{}\n录制开始：{}\n\n", recording.room_name,
                    job.file_path, format_local_time(recording.started_at));
    if (auto st = out.append(header); !st) return st;
  }

  // The cursor starts below sequence 0 and moves to each segment handled; an empty page ends the
  // loop.
  std::int64_t last = -1;
  for (;;) {
    std::vector<store::ReviewSegment> page;
    {
      auto db = core.store.lock();
      auto read = store::segments_after(*db, job_id, last);
      if (!read) return base::fail(std::move(read.error()));
      page = std::move(*read);
    }
    if (page.empty()) break;
    for (const auto& seg : page) {
      auto converted = to_simplified(seg.text);
      if (!converted) return base::fail(std::move(converted.error()));
      const auto lines = text_lines(*converted);
      std::string piece;
      if (srt) {
        // A segment without text writes no cue but keeps its number: if sequence 1 of 0, 1, 2 is
        // empty, the cues are numbered 1 and 3. TXT still writes its time line.
        if (!lines.empty()) {
          piece = fmt::format("{}\n{} --> {}\n{}\n\n", seg.sequence + 1ull,
                              format_srt_time(seg.start_ms), format_srt_time(seg.end_ms),
                              join(lines, "\n"));
        }
      } else {
        piece = fmt::format("[{}] {}\n", format_clock(seg.start_ms), join(lines, " "));
      }
      if (auto st = out.append(piece); !st) return st;
      last = seg.sequence;
    }
  }

  std::optional<store::ReviewJob> again;
  {
    auto db = core.store.lock();
    auto read = store::get_job(*db, job_id);
    if (!read) return base::fail(std::move(read.error()));
    again = std::move(*read);
  }
  // Sequences count from 0, so three segments leave last at 2, and 2 + 1 matches a count of 3.
  // With no segments, -1 + 1 matches 0.
  if (last + 1 != static_cast<std::int64_t>(job.segment_count) || !same_completed_job(job, again)) {
    return base::fail("逐字稿在导出期间被删除或变化，原导出文件保留");
  }
  // The bytes are synced and the descriptor closed before the rename, so the target name never
  // points to data still waiting in the buffer.
  if (auto st = out.finish(); !st) return st;
  if (auto st = replace_file(out.path(), target); !st) return st;
  out.moved();
  return {};
}

base::Result<std::optional<std::string>> export_review(core::CoreState& core,
                                                       std::string_view job_id,
                                                       std::string_view format) {
  if (format != "txt" && format != "srt") return base::fail("请选择 TXT 或 SRT 格式");
  std::string stem;
  std::string folder;
  {
    auto db = core.store.lock();
    auto found = store::get_job(*db, job_id);
    if (!found) return base::fail(std::move(found.error()));
    if (!*found) return base::fail("逐字稿不存在");
    if ((*found)->status != "completed") return base::fail("请先完成逐字稿");
    stem = base::text::lossy_utf8(fs::path((*found)->file_path).stem().string());
    folder = fs::path((*found)->file_path).parent_path().string();
  }
  if (stem.empty()) stem = "直播";
  core::AppHandle::SaveDialog dialog{"导出逐字稿",
                                     stem + "_逐字稿." + std::string(format),
                                     format == "srt" ? "字幕文件" : "文稿文件",
                                     {std::string(format)},
                                     folder};
  // The store lock is already released and the permit not yet taken, so an open dialog holds up
  // neither the store nor another export.
  auto chosen = core.app->save_file_dialog(dialog);
  if (!chosen) return base::fail(std::move(chosen.error()));
  if (!*chosen) return std::optional<std::string>();

  auto permit = core.review.export_permit.try_acquire();
  if (!permit) return base::fail("正在导出逐字稿，请稍候");
  // Checked after the permit is held and before any file is created.
  if (core.exiting.load()) return base::fail("软件正在安全退出，不能开始导出");
  // An exception becomes an ordinary error here; unwinding has by then removed the temporary file.
  try {
    if (auto st = export_transcript(core, job_id, fs::path(**chosen), format == "srt"); !st) {
      return base::fail(std::move(st.error()));
    }
  } catch (const std::exception& e) {
    return base::fail(fmt::format("逐字稿导出任务异常：{}", e.what()));
  }
  return std::optional<std::string>(base::text::lossy_utf8(**chosen));
}

}  // namespace plumacast::review
