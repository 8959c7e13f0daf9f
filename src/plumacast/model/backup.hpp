#pragma once
// The backup file: the whole user configuration (settings, every room, the
// monitoring flag) as pretty-printed JSON, and the reply of an import.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::model {

struct BackupData {
  // Files written by this program carry 2; the reader accepts any value and
  // leaves the judgement to the import.
  std::uint32_t schema_version = 2;
  std::string app_version;
  std::string exported_at;
  Settings settings;
  bool monitor_enabled = false;
  std::vector<Room> rooms;

  friend bool operator==(const BackupData&, const BackupData&) = default;
};

// Besides the counts, what the import changed that the user must be able to
// see: a file from elsewhere can route traffic through a proxy, send events
// to a webhook, start the program at login or move where recordings go.
struct BackupImportResult {
  std::uint64_t imported_rooms = 0;
  std::uint64_t updated_rooms = 0;
  std::string automatic_backup_path;
  // The keys of the settings whose value the import changed, in the order
  // of the settings record.
  std::vector<std::string> changed_settings;
  // The rooms' own recording folders the import set, each once.
  std::vector<std::string> room_record_dirs;

  friend bool operator==(const BackupImportResult&, const BackupImportResult&) = default;
};

void write(base::json::Writer& w, const BackupData& b);
void write(base::json::Writer& w, const BackupImportResult& r);

// The file text: two-space indentation, "\n" line ends, no final line break.
std::string backup_to_pretty_json(const BackupData& b);
// Compact reply text of an import.
std::string backup_import_result_to_json(const BackupImportResult& r);

// All six keys are required; settings and rooms go through their own
// readers, and any failure fails the whole file.
base::Status read_into(BackupData& out, const base::json::Value& v);
base::Result<BackupData> backup_from_json(std::string_view bytes);

// "%Y%m%d-%H%M%S" of a broken-down local time, e.g. "20260315-080910".
std::string backup_stamp(const std::tm& local);

}  // namespace plumacast::model
