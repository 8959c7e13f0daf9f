#pragma once
// The model pin, checked once per model file rather than at every start.
//
// Hashing the whole model costs more than anything else the worker does
// before its first answer, so a successful check leaves a record of the
// file it vouched for: device, inode, size, modification and change time.
// A later start whose file shows exactly that identity skips the digest and
// loads the file directly; any write to the file, a replacement or a
// restored modification time changes the change time, which no caller can
// set, so the record no longer matches and the digest runs again.
//
// The record is believed only where nobody but this user can have written
// it (a folder and a file of this user, not writable by others), and only
// for a model that nobody but this user or root can rewrite in place, on a
// file system known to keep a real change time.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"

namespace vocalis {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// "This file, with this identity, had this SHA-256."
struct PinRecord {
  std::string sha256;
  FileIdentity file;

  friend bool operator==(const PinRecord&, const PinRecord&) = default;
};

std::string format_record(const PinRecord& record);
// Exactly one well-formed line, or nothing.
std::optional<PinRecord> parse_record(std::string_view text);

// $XDG_CACHE_HOME (or ~/.cache) / com.plumacast.desktop / vocalis; nothing
// when neither names an absolute folder.
std::optional<std::string> default_record_dir();

// The record's file name for one pin: builds pinned to different models
// never read each other's records.
std::string record_name(std::string_view pin_sha256);

struct ModelPin {
  std::uint64_t size = 0;
  std::string_view sha256;
};

struct CheckedModel {
  UniqueFd fd;            // the model, open for reading
  FileIdentity identity;  // as it was checked
  // The verified bytes when the digest ran now; empty when a record vouched
  // for the file, which is then read from `fd`.
  std::vector<std::uint8_t> bytes;
  bool digest_computed = false;
};

// Refuses a file of another size without reading it, then either finds a
// record for the file's identity in `record_dir` or reads the whole file and
// compares its SHA-256 with the pin. A file whose change time lies at least a
// second before `now` (taken before the check) gets a record, written
// atomically; a record that cannot be written only costs the next start its
// digest.
plumacast::base::Result<CheckedModel> check_model(const std::string& path, const ModelPin& pin,
                                                  const std::optional<std::string>& record_dir,
                                                  const struct timespec& now);

// After loading from `fd`: the file still shows the identity it was checked
// with, so the bytes loaded are the ones vouched for.
bool still_unchanged(const CheckedModel& model);

// The checked model's bytes in memory, read from `fd` when a record vouched
// for the file (and refused when the file changed meanwhile).
plumacast::base::Result<std::vector<std::uint8_t>> take_bytes(CheckedModel& model);

}  // namespace vocalis
