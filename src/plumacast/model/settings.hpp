#pragma once
// The one global configuration record, stored normalised as JSON in
// app_state and edited as a whole by the page.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/json.hpp"

namespace plumacast::model {

struct Settings {
  std::string record_dir;
  bool segment_enabled = false;
  std::uint64_t segment_seconds = 3600;
  std::string quality = "OD";
  std::uint32_t retry_count = 3;
  double max_hours = 0.0;
  std::uint64_t check_interval_seconds = 15;
  bool auto_transfer = false;
  std::string record_format = "mp4";
  std::string ffmpeg_path;
  std::string proxy;
  bool system_notifications = true;
  bool webhook_enabled = false;
  std::string webhook_kind = "wechat";
  std::string webhook_url;
  std::vector<std::string> notification_events = {"live", "start", "complete", "fail"};
  double min_free_space_gb = 5.0;
  bool minimize_to_tray = true;
  bool autostart_enabled = false;
  double expected_recording_hours = 4.0;
  double estimated_bitrate_mbps = 6.0;
  std::string low_space_action = "stop";
  std::string fallback_record_dir;
  bool auto_repair = true;
  bool auto_reconnect = true;
  bool stall_recovery_enabled = false;
  std::uint64_t reconnect_delay_seconds = 8;
  std::uint32_t reconnect_max_attempts = 10;
  bool integrity_check = true;
  bool mp4_compatibility = true;
  std::string parser_manifest_url;
  bool douyin_product_enabled = false;
  bool product_export_excel = true;
  bool product_export_csv = false;
  std::uint32_t product_max_observers = 2;
  bool rednote_browser_assistance_enabled = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Values of absent keys; each call builds a fresh value.
std::string default_webhook_kind();
std::string default_low_space_action();
std::vector<std::string> default_notification_events();
std::string default_off();
std::string default_inherit();
std::string default_watch_time();
std::vector<std::uint8_t> default_watch_days();

Settings default_settings(std::string record_dir);
Settings normalize_settings(Settings settings);

// Why `v` does not read as settings, in a sentence that names the first
// member whose value is of the wrong kind.
std::string settings_read_error_text(const base::json::Value& v);
std::string normalize_record_format(std::string_view text);

// ASCII-only case folding, as the option words need (no trimming).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

void write(base::json::Writer& w, const Settings& s);
// Fails when a text field is not well-formed UTF-8 (the text is still
// written to `out`, but it must not be stored).
base::Status settings_to_json(const Settings& s, std::string& out);
void settings_to_pretty_json(const Settings& s, base::json::Writer& pretty);
std::string settings_to_json_value(Settings s);

base::Status read_into(Settings& out, const base::json::Value& v);
base::Result<Settings> settings_from_json(const base::json::Value& v);
base::Result<Settings> settings_from_json(std::string_view text);
inline base::Result<Settings> settings_from_json(const char* text) {
  return settings_from_json(std::string_view(text));
}
inline base::Result<Settings> settings_from_json(const std::string& text) {
  return settings_from_json(std::string_view(text));
}

}  // namespace plumacast::model
