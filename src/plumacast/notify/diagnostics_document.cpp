/*
 * Builds the JSON report for support from the settings, rooms and events passed in. build_document
 * is the entry point: it fills the top-level members and calls event_entries and room_entries for
 * the two lists. Error, status and event texts go through outgoing, and folders through
 * volume_label, before they enter the document. Nothing is stored or sent here; the finished
 * document is returned.
 */
#include "plumacast/notify/diagnostics_document.hpp"

#include <string>
#include <string_view>

#include "plumacast/notify/save_folder.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/text.hpp"

namespace plumacast::notify {
namespace {

constexpr const char* kPrivacy =
    "本诊断文件不包含 Cookie、Webhook 设置、直播链接、录像文件名和完整本机路径，可放心交给客服。";

// A free text as it leaves the machine: no link, credential or path, and no
// file name the program made (those carry room names and stream addresses).
std::string outgoing(std::string_view text) {
  return os::redact_file_names(os::redact_text(text));
}

std::string local_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Rounding down to the whole second leaves a remainder from 0 to 999999999, which fits the nine
  // padded digits below: a quarter second prints as .250000000.
  auto secs = floor<seconds>(now);
  auto nanos = duration_cast<nanoseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before the split into hours and minutes, since C++ division would
  // otherwise make both parts negative. An offset of -12600 seconds becomes '-', then 12600 / 3600
  // = 3 and 1800 / 60 = 30, printed as -03:30.
  if (off < 0) off = -off;
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%09lld%c%02ld:%02ld", static_cast<long long>(nanos), sign,
                off / 3600, (off % 3600) / 60);
  return std::string(buf) + tail;
}

}  // namespace

Document room_entries(const std::vector<model::Room>& rooms, const model::Settings& settings) {
  // Created as an array up front, so that no rooms give [] and not null.
  Document list = Document::array();
  for (const auto& room : rooms) {
    Document e = Document::object();
    e["auto_record"] = room.auto_record;
    // Tells only that the room has a folder of its own, not which one.
    e["directory_override"] = !room.record_dir.empty();
    e["format"] = room.record_format;
    e["id"] = room.id;
    e["last_checked_at"] = room.last_checked_at;
    e["last_error"] = outgoing(room.last_error);
    e["platform"] = room.platform;
    e["quality"] = room.quality;
    // The volume the room really records to: its own folder when set, otherwise the global one.
    e["record_volume"] =
        volume_label(room.record_dir.empty() ? settings.record_dir : room.record_dir);
    if (room.platform == "douyin") {
      const auto& mode = room.max_duration_mode;
      // Present for this platform only, so a reader must expect rooms without the member. A mode
      // word other than the three known ones is exported as "unknown", not copied through.
      e["recording_limits"] = {
          {"duration_limit_reached", room.duration_limit_reached},
          {"global_max_hours", settings.max_hours},
          {"mode",
           mode == "off" || mode == "inherit" || mode == "custom" ? mode : std::string("unknown")},
          {"retry_scope", "consecutive_failed_connections"},
          {"room_max_recording_seconds", room.max_recording_seconds},
      };
    }
    e["status"] = outgoing(room.status);
    e["watch_days"] = room.watch_days;
    e["watch_end_time"] = room.watch_end_time;
    e["watch_schedule_enabled"] = room.watch_schedule_enabled;
    e["watch_start_time"] = room.watch_start_time;
    list.push_back(std::move(e));
  }
  return list;
}

Document event_entries(const std::vector<model::EventLog>& events) {
  Document list = Document::array();
  for (const auto& ev : events) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, so one
    // object is appended for each event, in the order given.
    list.push_back({
        {"details", outgoing(ev.details)},
        {"event", outgoing(ev.event)},
        {"level", ev.level},
        {"message", outgoing(ev.message)},
        {"room_id", ev.room_id},
        {"timestamp", ev.timestamp},
    });
  }
  return list;
}

Document build_document(const model::Settings& settings, const std::vector<model::Room>& rooms,
                        const std::vector<model::EventLog>& events, bool monitor_enabled) {
  Document doc = Document::object();
  doc["app_version"] = "1.8.60";
  doc["arch"] = "x86_64";
  doc["events"] = event_entries(events);
  doc["generated_at"] = local_now();
  doc["monitor_enabled"] = monitor_enabled;
  doc["os"] = "linux";
  doc["privacy"] = kPrivacy;
  doc["rooms"] = room_entries(rooms, settings);
  doc["schema_version"] = 1;
  // The proxy is reduced to a yes or no, and one made of white space alone counts as not
  // configured.
  doc["settings"] = {
      {"auto_reconnect", settings.auto_reconnect},
      {"check_interval_seconds", settings.check_interval_seconds},
      {"format", settings.record_format},
      {"integrity_check", settings.integrity_check},
      {"low_space_action", settings.low_space_action},
      {"min_free_space_gb", settings.min_free_space_gb},
      {"mp4_compatibility", settings.mp4_compatibility},
      {"proxy_configured", !os::trim_white_space(settings.proxy).empty()},
      {"quality", settings.quality},
      {"reconnect_delay_seconds", settings.reconnect_delay_seconds},
      {"reconnect_max_attempts", settings.reconnect_max_attempts},
      {"record_volume", volume_label(settings.record_dir)},
      {"stall_recovery_enabled", settings.stall_recovery_enabled},
  };
  return doc;
}

}  // namespace plumacast::notify
