/*
 * Supplies defaults for the global settings, forces values into their permitted ranges and words,
 * and converts the record to and from JSON. Reading and normalising are separate steps: the
 * readers check only that keys are present and of the right kind, so outside input should go
 * through normalize_settings before its numbers and words are relied on. Defaults live both in the
 * member initialisers of Settings and in the shape used for reading, and the two must agree. When
 * a read fails, a slower second pass can find the member to name to the user.
 */
#include "plumacast/model/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace plumacast::model {

std::string default_webhook_kind() {
  return "wechat";
}
std::string default_low_space_action() {
  return "stop";
}
std::vector<std::string> default_notification_events() {
  return {"live", "start", "complete", "fail"};
}
std::string default_off() {
  return "off";
}
std::string default_inherit() {
  return "inherit";
}
std::string default_watch_time() {
  return "00:00";
}
std::vector<std::uint8_t> default_watch_days() {
  return {1, 2, 3, 4, 5, 6, 7};
}

// Everything except the folder comes from the member initialisers. The result is not normalised:
// its event list is in declared order, whereas normalize_settings sorts it, so comparing the two
// with == gives false.
Settings default_settings(std::string record_dir) {
  Settings s;
  s.record_dir = std::move(record_dir);
  return s;
}

// Works byte by byte without the locale. Bytes outside A to Z are copied unchanged, so multi-byte
// UTF-8 characters survive intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "FLV" gives "flv", while "avi", an empty text and " ts" with its leading space all give "mp4",
// since nothing is trimmed. The result is one of five lower-case words.
std::string normalize_record_format(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "ts" || lower == "flv" || lower == "mkv" || lower == "mp3") return lower;
  return "mp4";
}

namespace {

// Needs lo <= hi. A NaN would pass straight through, as both comparisons are false, which is why
// doubles go through clamp_f64.
template <class T>
T clamp_to(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// NaN compares false both ways; a normalised record must still hold a number.
double clamp_f64(double v, double lo, double hi) {
  // Only NaN differs from itself. It becomes the lower bound, so a NaN max_hours ends as 0.0 and a
  // NaN min_free_space_gb as 0.5.
  if (v != v) return lo;
  return clamp_to(v, lo, hi);
}

}  // namespace

// Works on its own copy and cannot fail: each bad value is replaced rather than reported. Running
// it again on its own result changes nothing, so it may be applied both before storing and after
// loading.
Settings normalize_settings(Settings s) {
  // Out-of-range numbers move to the nearest bound instead of returning to the default: 30 becomes
  // 60 and 100000 becomes 86400, not 3600.
  s.segment_seconds = clamp_to<std::uint64_t>(s.segment_seconds, 60, 86400);
  s.check_interval_seconds = clamp_to<std::uint64_t>(s.check_interval_seconds, 5, 3600);
  // Only an upper bound is needed, because the type is unsigned and zero is accepted.
  s.retry_count = std::min<std::uint32_t>(s.retry_count, 20);
  s.min_free_space_gb = clamp_f64(s.min_free_space_gb, 0.5, 1024.0);
  s.expected_recording_hours = clamp_f64(s.expected_recording_hours, 0.25, 168.0);
  s.estimated_bitrate_mbps = clamp_f64(s.estimated_bitrate_mbps, 0.5, 100.0);
  s.max_hours = clamp_f64(s.max_hours, 0.0, 168.0);
  s.reconnect_delay_seconds = clamp_to<std::uint64_t>(s.reconnect_delay_seconds, 2, 300);
  s.reconnect_max_attempts = clamp_to<std::uint32_t>(s.reconnect_max_attempts, 1, 100);
  // Compared exactly, without case folding, unlike the format, quality and webhook words: "Switch"
  // ends as "stop".
  if (s.low_space_action != "switch") s.low_space_action = "stop";
  s.record_format = normalize_record_format(s.record_format);
  // Folded before the comparison so that "hd" is stored as "HD". A word outside the list, or an
  // empty one, becomes "OD".
  std::string quality = ascii_upper(s.quality);
  s.quality =
      (quality == "HD" || quality == "SD" || quality == "LD" || quality == "UHD") ? quality : "OD";
  std::string kind = ascii_lower(s.webhook_kind);
  s.webhook_kind = (kind == "feishu" || kind == "dingtalk") ? kind : "wechat";
  // Keeps the known event names and drops the rest without notice. An empty list stays empty and
  // is not refilled with the defaults.
  std::vector<std::string> events;
  for (auto& e : s.notification_events)
    if (e == "live" || e == "start" || e == "complete" || e == "fail") events.push_back(e);
  // unique removes only neighbouring repeats, so equal names must first be brought together:
  // start, live, start sorts to live, start, start and ends as live, start.
  std::stable_sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  s.notification_events = std::move(events);
  // At least one export format stays on: with both off, Excel is switched back on. CSV alone is
  // left as it is.
  if (!s.product_export_excel && !s.product_export_csv) s.product_export_excel = true;
  // The permitted counts are 1, 2, 3 and 5, so this is no range clamp: 4, 0 and 50 all become 2.
  switch (s.product_max_observers) {
    case 1:
    case 2:
    case 3:
    case 5:
      break;
    default:
      s.product_max_observers = 2;
  }
  // Forced off whatever was sent or stored. The member still has its place in the JSON written and
  // read, so records that carry it keep their form.
  s.rednote_browser_assistance_enabled = false;
  return s;
}

// Keys and order match settings_shape. A member written here but left out there would not be
// restored when the text is read back.
void write(base::json::Writer& w, const Settings& s) {
  w.begin_object();
  w.member("record_dir", s.record_dir);
  w.member("segment_enabled", s.segment_enabled);
  w.member("segment_seconds", s.segment_seconds);
  w.member("quality", s.quality);
  w.member("retry_count", s.retry_count);
  w.member("max_hours", s.max_hours);
  w.member("check_interval_seconds", s.check_interval_seconds);
  w.member("auto_transfer", s.auto_transfer);
  w.member("record_format", s.record_format);
  w.member("ffmpeg_path", s.ffmpeg_path);
  w.member("proxy", s.proxy);
  w.member("system_notifications", s.system_notifications);
  w.member("webhook_enabled", s.webhook_enabled);
  w.member("webhook_kind", s.webhook_kind);
  w.member("webhook_url", s.webhook_url);
  w.member("notification_events", s.notification_events);
  w.member("min_free_space_gb", s.min_free_space_gb);
  w.member("minimize_to_tray", s.minimize_to_tray);
  w.member("autostart_enabled", s.autostart_enabled);
  w.member("expected_recording_hours", s.expected_recording_hours);
  w.member("estimated_bitrate_mbps", s.estimated_bitrate_mbps);
  w.member("low_space_action", s.low_space_action);
  w.member("fallback_record_dir", s.fallback_record_dir);
  w.member("auto_repair", s.auto_repair);
  w.member("auto_reconnect", s.auto_reconnect);
  w.member("stall_recovery_enabled", s.stall_recovery_enabled);
  w.member("reconnect_delay_seconds", s.reconnect_delay_seconds);
  w.member("reconnect_max_attempts", s.reconnect_max_attempts);
  w.member("integrity_check", s.integrity_check);
  w.member("mp4_compatibility", s.mp4_compatibility);
  w.member("parser_manifest_url", s.parser_manifest_url);
  w.member("douyin_product_enabled", s.douyin_product_enabled);
  w.member("product_export_excel", s.product_export_excel);
  w.member("product_export_csv", s.product_export_csv);
  w.member("product_max_observers", s.product_max_observers);
  w.member("rednote_browser_assistance_enabled", s.rednote_browser_assistance_enabled);
  w.end_object();
}

// The status is taken after the write, when the writer has seen every text field.
base::Status settings_to_json(const Settings& s, std::string& out) {
  base::json::Writer w(out);
  write(w, s);
  return w.status();
}

void settings_to_pretty_json(const Settings& s, base::json::Writer& pretty) {
  write(pretty, s);
}

// Returns text only, with no status to test, so text meant for storage belongs with
// settings_to_json.
std::string settings_to_json_value(Settings s) {
  return base::json::to_string(s);
}

namespace {

const base::json::Shape<Settings>& settings_shape() {
  using S = Settings;
  using base::json::defaulted;
  using base::json::required;
  // Wraps a constant in a function that returns a copy of it on each call, the form defaulted
  // takes. Integers are given as std::uint64_t{8} or std::uint32_t{10} so that the returned type
  // is that of the field.
  auto keep = [](auto value) { return [value] { return value; }; };
  // The first eleven members, up to proxy, must be present; each later one has a default, so a
  // record that ends at proxy still reads as an object.
  static const base::json::Shape<Settings> shape{
      "Settings",
      {
          required("record_dir", &S::record_dir),
          required("segment_enabled", &S::segment_enabled),
          required("segment_seconds", &S::segment_seconds),
          required("quality", &S::quality),
          required("retry_count", &S::retry_count),
          required("max_hours", &S::max_hours),
          required("check_interval_seconds", &S::check_interval_seconds),
          required("auto_transfer", &S::auto_transfer),
          required("record_format", &S::record_format),
          required("ffmpeg_path", &S::ffmpeg_path),
          required("proxy", &S::proxy),
          defaulted("system_notifications", &S::system_notifications, keep(true)),
          defaulted("webhook_enabled", &S::webhook_enabled, keep(false)),
          defaulted("webhook_kind", &S::webhook_kind, default_webhook_kind),
          defaulted("webhook_url", &S::webhook_url, keep(std::string())),
          defaulted("notification_events", &S::notification_events, default_notification_events),
          defaulted("min_free_space_gb", &S::min_free_space_gb, keep(5.0)),
          defaulted("minimize_to_tray", &S::minimize_to_tray, keep(true)),
          defaulted("autostart_enabled", &S::autostart_enabled, keep(false)),
          defaulted("expected_recording_hours", &S::expected_recording_hours, keep(4.0)),
          defaulted("estimated_bitrate_mbps", &S::estimated_bitrate_mbps, keep(6.0)),
          defaulted("low_space_action", &S::low_space_action, default_low_space_action),
          defaulted("fallback_record_dir", &S::fallback_record_dir, keep(std::string())),
          defaulted("auto_repair", &S::auto_repair, keep(true)),
          defaulted("auto_reconnect", &S::auto_reconnect, keep(true)),
          defaulted("stall_recovery_enabled", &S::stall_recovery_enabled, keep(false)),
          defaulted("reconnect_delay_seconds", &S::reconnect_delay_seconds, keep(std::uint64_t{8})),
          defaulted("reconnect_max_attempts", &S::reconnect_max_attempts, keep(std::uint32_t{10})),
          defaulted("integrity_check", &S::integrity_check, keep(true)),
          defaulted("mp4_compatibility", &S::mp4_compatibility, keep(true)),
          defaulted("parser_manifest_url", &S::parser_manifest_url, keep(std::string())),
          defaulted("douyin_product_enabled", &S::douyin_product_enabled, keep(false)),
          defaulted("product_export_excel", &S::product_export_excel, keep(true)),
          defaulted("product_export_csv", &S::product_export_csv, keep(false)),
          defaulted("product_max_observers", &S::product_max_observers, keep(std::uint32_t{2})),
          defaulted("rednote_browser_assistance_enabled", &S::rednote_browser_assistance_enabled,
                    keep(false)),
      }};
  return shape;
}

}  // namespace

// A failed read leaves out untouched, since the new record is moved in only after all of it has
// read.
base::Status read_into(Settings& out, const base::json::Value& v) {
  auto r = base::json::read_record(v, settings_shape());
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Accepts any value of the right kind: a retry_count of 50 reads as 50 and becomes 20 only in
// normalize_settings.
base::Result<Settings> settings_from_json(const base::json::Value& v) {
  return base::json::read_record(v, settings_shape());
}

std::string settings_read_error_text(const base::json::Value& v) {
  constexpr std::string_view kWhole = "设置内容格式不正确，未保存任何更改";
  if (!v.is_object()) return std::string(kWhole);
  // Each member alone in otherwise good settings: the first one that does
  // not read is the one to name.
  auto good = base::json::parse(settings_to_json_value(default_settings("/")),
                                base::json::Repeats::last_wins);
  if (!good || !good->is_object()) return std::string(kWhole);
  for (const auto& [key, value] : v.items()) {
    // A fresh copy for each member, so that nothing tried earlier can affect the outcome. If
    // segment_seconds holds a word, the copy is good apart from that one value, and its failure
    // can only come from that key.
    base::json::Value one = *good;
    one[key] = value;
    if (!settings_from_json(one)) return fmt::format("设置项“{}”的值无效，未保存任何更改", key);
  }
  // Reached when each member reads on its own, as when a required key is absent: the good copy
  // fills the gap, so there is no single member to blame.
  return std::string(kWhole);
}

base::Result<Settings> settings_from_json(std::string_view text) {
  return base::json::read_record_text(text, settings_shape());
}

}  // namespace plumacast::model
