/*
 * Turns the backup record and the import reply into JSON, and reads a backup back from a parsed
 * value or from text. Both ways of reading use the one shape in backup_shape, so they accept the
 * same fields.
 */
#include "plumacast/model/backup.hpp"

#include <fmt/format.h>

namespace plumacast::model {

// The keys must match those in backup_shape: they are required there, so one left out here makes
// new backups unreadable.
void write(base::json::Writer& w, const BackupData& b) {
  w.begin_object();
  w.member("schema_version", b.schema_version);
  w.member("app_version", b.app_version);
  w.member("exported_at", b.exported_at);
  w.member("settings", b.settings);
  w.member("monitor_enabled", b.monitor_enabled);
  w.member("rooms", b.rooms);
  w.end_object();
}

void write(base::json::Writer& w, const BackupImportResult& r) {
  w.begin_object();
  w.member("imported_rooms", r.imported_rooms);
  w.member("updated_rooms", r.updated_rooms);
  w.member("automatic_backup_path", r.automatic_backup_path);
  w.member("changed_settings", r.changed_settings);
  w.member("room_record_dirs", r.room_record_dirs);
  w.end_object();
}

std::string backup_to_pretty_json(const BackupData& b) {
  std::string out;
  base::json::Writer w(out, /*pretty=*/true);
  write(w, b);
  return out;
}

std::string backup_import_result_to_json(const BackupImportResult& r) {
  return base::json::to_string(r);
}

namespace {

const base::json::Shape<BackupData>& backup_shape() {
  using B = BackupData;
  using base::json::required;
  // Built on the first call and shared afterwards.
  static const base::json::Shape<BackupData> shape{
      "BackupData",
      {
          required("schema_version", &B::schema_version),
          required("app_version", &B::app_version),
          required("exported_at", &B::exported_at),
          required("settings", &B::settings),
          required("monitor_enabled", &B::monitor_enabled),
          required("rooms", &B::rooms),
      }};
  return shape;
}

}  // namespace

base::Status read_into(BackupData& out, const base::json::Value& v) {
  auto r = base::json::read_record(v, backup_shape());
  if (!r) return std::unexpected(r.error());
  // Assigned only after the whole record was read, so a failure leaves out unchanged.
  out = std::move(*r);
  return {};
}

base::Result<BackupData> backup_from_json(std::string_view bytes) {
  return base::json::read_record_text(bytes, backup_shape());
}

// tm_year counts from 1900 and tm_mon from 0, so 126 and 2 give "202603". The zero padding makes
// stamps sort by time as plain text.
std::string backup_stamp(const std::tm& t) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace plumacast::model
