/*
 * Checks the settings record along its whole path: reading from JSON, normalising, and writing
 * compact or indented text. Reading is strict about kinds and widths but leaves odd values alone;
 * normalize_settings is the separate step that pulls numbers into range and replaces words it does
 * not accept. default_settings supplies the values for absent optional keys and is the base that
 * most tests modify. One key table is shared by the reading and writing tests, so its order
 * matters to both.
 */
#include "plumacast/model/settings.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// The order is the order in which settings are written, and the first eleven entries are the
// required keys. The missing-field test walks indices 0 to 10 and the writing test compares the
// whole list, so a new key must go at its written position, and a new required key also changes
// that loop.
const char* const kKeys[] = {"record_dir",
                             "segment_enabled",
                             "segment_seconds",
                             "quality",
                             "retry_count",
                             "max_hours",
                             "check_interval_seconds",
                             "auto_transfer",
                             "record_format",
                             "ffmpeg_path",
                             "proxy",
                             "system_notifications",
                             "webhook_enabled",
                             "webhook_kind",
                             "webhook_url",
                             "notification_events",
                             "min_free_space_gb",
                             "minimize_to_tray",
                             "autostart_enabled",
                             "expected_recording_hours",
                             "estimated_bitrate_mbps",
                             "low_space_action",
                             "fallback_record_dir",
                             "auto_repair",
                             "auto_reconnect",
                             "stall_recovery_enabled",
                             "reconnect_delay_seconds",
                             "reconnect_max_attempts",
                             "integrity_check",
                             "mp4_compatibility",
                             "parser_manifest_url",
                             "douyin_product_enabled",
                             "product_export_excel",
                             "product_export_csv",
                             "product_max_observers",
                             "rednote_browser_assistance_enabled"};

// The eleven keys a reader insists on, with values away from the defaults.
const char* const kRequiredOnly =
    R"({"record_dir":"/rec","segment_enabled":true,"segment_seconds":600,"quality":"HD",)"
    R"("retry_count":5,"max_hours":2.5,"check_interval_seconds":30,"auto_transfer":true,)"
    R"("record_format":"mkv","ffmpeg_path":"/usr/bin/ffmpeg","proxy":"http://127.0.0.1:8080"})";

// Mirrors the values in kRequiredOnly, and also those of the eleven-element array further down.
// Change them together, or the comparisons against this record fail.
Settings required_only_settings() {
  Settings s = default_settings("/rec");
  s.segment_enabled = true;
  s.segment_seconds = 600;
  s.quality = "HD";
  s.retry_count = 5;
  s.max_hours = 2.5;
  s.check_interval_seconds = 30;
  s.auto_transfer = true;
  s.record_format = "mkv";
  s.ffmpeg_path = "/usr/bin/ffmpeg";
  s.proxy = "http://127.0.0.1:8080";
  return s;
}

// Gives "ok" on success so that accepted and refused inputs can share one table.
std::string settings_read_error(const std::string& text) {
  auto r = settings_from_json(text);
  return r ? std::string("ok") : r.error().message;
}

// Goes through the real writer, so the object holds every key with a valid value and a test can
// spoil just one of them.
base::json::Value full_object() {
  return base::json::Value::parse(settings_to_json_value(default_settings("/rec")));
}

TEST(SettingsRead, OnlyTheRequiredKeysReadWithDefaultsForTheRest) {
  auto r = settings_from_json(kRequiredOnly);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, required_only_settings());
  // Reading keeps the default events in their own order; sorting them is left to
  // normalize_settings, as the next check shows. Comparing a freshly read record with a normalised
  // one can therefore differ in this list alone.
  EXPECT_EQ(r->notification_events,
            (std::vector<std::string>{"live", "start", "complete", "fail"}));
  EXPECT_EQ(normalize_settings(*r).notification_events,
            (std::vector<std::string>{"complete", "fail", "live", "start"}));
}

TEST(SettingsRead, MissingRequiredKeyIsNamedInFieldOrder) {
  EXPECT_EQ(settings_read_error("{}"), "missing field `record_dir`");
  for (int i = 0; i < 11; ++i) {
    // A fresh full object in each round leaves exactly one key missing, so the message can only
    // name that one.
    base::json::Value v = full_object();
    v.erase(kKeys[i]);
    EXPECT_EQ(settings_read_error(v.dump()), std::string("missing field `") + kKeys[i] + "`");
  }
  base::json::Value v = full_object();
  // proxy is erased first, yet ffmpeg_path is reported: the field order decides, not the order of
  // removal.
  v.erase("proxy");
  v.erase("ffmpeg_path");
  EXPECT_EQ(settings_read_error(v.dump()), "missing field `ffmpeg_path`");
}

TEST(SettingsRead, NullIsRefusedForEveryKey) {
  for (const char* key : kKeys) {
    base::json::Value v = full_object();
    v[key] = nullptr;
    auto got = settings_read_error(v.dump());
    // rfind with position 0 matches only at the start of the string. The rest of the message names
    // the expected type, which differs from key to key.
    EXPECT_EQ(got.rfind("invalid type: null, expected ", 0), 0u) << key << ": " << got;
  }
}

TEST(SettingsRead, ValueKindsAndWidths) {
  // The value is given as JSON text so that a case can tell 3.0, 1e3 and "5" apart, which a C++
  // literal would blur.
  auto with = [](const char* key, const char* value) {
    base::json::Value v = full_object();
    v[key] = base::json::Value::parse(value);
    return v.dump();
  };
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // Whole-number fields refuse anything written as a floating-point number, even 3.0 or 1e3, while
  // the f64 field accepts a plain integer. 4294967295 still fits in u32 and 4294967296 does not,
  // which is a value error and not a type error. A negative free space is accepted here because
  // ranges are the business of normalisation. "Proxy" counts as an unknown key, and unknown keys
  // may hold any JSON value, null included.
  const Case cases[] = {
      {"retry_count", "3.0", "invalid type: floating point `3.0`, expected u32"},
      {"retry_count", "4294967295", "ok"},
      {"retry_count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"segment_seconds", "-1", "invalid value: integer `-1`, expected u64"},
      {"segment_seconds", "18446744073709551615", "ok"},
      {"segment_seconds", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"min_free_space_gb", "5", "ok"},
      {"min_free_space_gb", "-7", "ok"},
      {"min_free_space_gb", "\"5\"", "invalid type: string \"5\", expected f64"},
      {"segment_enabled", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"quality", "1", "invalid type: integer `1`, expected a string"},
      {"notification_events", "\"live\"", "invalid type: string \"live\", expected a sequence"},
      {"notification_events", "[\"live\",null]", "invalid type: null, expected a string"},
      {"notification_events", "[]", "ok"},
      {"Proxy", "1", "ok"},
      {"unknown", "{\"a\":[1,{\"b\":null}]}", "ok"},
      {"unknown", "[null,true]", "ok"},
      {"unknown", "null", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_read_error(with(c.key, c.value)), c.error) << c.key << " = " << c.value;
  }

  auto r = settings_from_json(with("min_free_space_gb", "5"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->min_free_space_gb, 5.0);
  // The integer 5 was stored as a double and is written as 5.0, so the text changes form although
  // the value does not.
  EXPECT_NE(settings_to_json_value(*r).find(R"("min_free_space_gb":5.0,)"), std::string::npos);
}

TEST(SettingsRead, TopLevelFormsAndRepeatedKeys) {
  // Left without its closing bracket so that the cases can end it or append a twelfth value.
  std::string eleven =
      R"(["/rec",true,600,"HD",5,2.5,30,true,"mkv","/usr/bin/ffmpeg","http://127.0.0.1:8080")";
  const base::json::Value object = full_object();
  base::json::Value all = base::json::Value::array();
  // The values have to come out in field order, because the array form has no keys to tell them
  // apart.
  for (const auto& [k, value] : object.items()) all.push_back(value);
  ASSERT_EQ(all.size(), 36u);
  base::json::Value too_many = all;
  too_many.push_back(true);

  struct Case {
    std::string text;
    std::string error;
  };
  // Eleven values are enough, since the positions after proxy have defaults. Ten leave proxy, at
  // index 10, missing, hence "invalid length 10". A null in twelfth place is not treated as
  // absent: it is read as system_notifications and refused as a boolean. Repeating an unknown key
  // is harmless, but repeating a known one is an error even when both values agree, as the
  // webhook_url row shows.
  const Case cases[] = {
      {eleven + "]", "ok"},
      {all.dump(), "ok"},
      {R"(["/rec",true,600,"HD",5,2.5,30,true,"mkv","/usr/bin/ffmpeg"])",
       "invalid length 10, expected struct Settings with 36 elements"},
      {"[]", "invalid length 0, expected struct Settings with 36 elements"},
      {eleven + ",null]", "invalid type: null, expected a boolean"},
      {too_many.dump(), "trailing characters"},
      {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {std::string(kRequiredOnly).insert(1, R"("unknown":1,"unknown":2,)"), "ok"},
      {std::string(kRequiredOnly).insert(1, R"("proxy":"",)"), "duplicate field `proxy`"},
      {std::string(kRequiredOnly).insert(1, R"("webhook_url":"a","webhook_url":"a",)"),
       "duplicate field `webhook_url`"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_read_error(c.text), c.error) << c.text;

  auto r = settings_from_json(eleven + "]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, required_only_settings());

  // The same 37 values report their length when they come parsed, whereas the text route above
  // says "trailing characters". Callers that match on messages have to expect both.
  auto parsed = settings_from_json(too_many);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "invalid length 37, expected fewer elements in array");
}

// Each case changes one aspect of the defaults with in and describes the result with out. An empty
// out means that the input is thrown away and the normalised default takes its place.
TEST(SettingsNormalize, CorrectsRangesAndWords) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> in;
    std::function<void(Settings&)> out;  // over the normalised defaults
  };
  // Numbers beyond a bound move to that bound: 59 seconds becomes 60 and 90000 becomes 86400,
  // while a retry count of 0 is in range and stays. Quality, format and webhook words match
  // without regard to case and take one standard spelling, so "lD" becomes "LD". Surrounding
  // spaces are not trimmed, so " HD" matches nothing and falls back to the default.
  // low_space_action is stricter: "Switch" is not accepted for "switch".
  const Case cases[] = {
      {"segment 59", [](Settings& s) { s.segment_seconds = 59; },
       [](Settings& s) { s.segment_seconds = 60; }},
      {"segment 90000", [](Settings& s) { s.segment_seconds = 90000; },
       [](Settings& s) { s.segment_seconds = 86400; }},
      {"check 0", [](Settings& s) { s.check_interval_seconds = 0; },
       [](Settings& s) { s.check_interval_seconds = 5; }},
      {"check 4000", [](Settings& s) { s.check_interval_seconds = 4000; },
       [](Settings& s) { s.check_interval_seconds = 3600; }},
      {"retry 0", [](Settings& s) { s.retry_count = 0; }, [](Settings& s) { s.retry_count = 0; }},
      {"retry 99", [](Settings& s) { s.retry_count = 99; },
       [](Settings& s) { s.retry_count = 20; }},
      {"max hours -1", [](Settings& s) { s.max_hours = -1.0; }, [](Settings&) {}},
      {"max hours 200", [](Settings& s) { s.max_hours = 200.0; },
       [](Settings& s) { s.max_hours = 168.0; }},
      {"bitrate 0", [](Settings& s) { s.estimated_bitrate_mbps = 0.0; },
       [](Settings& s) { s.estimated_bitrate_mbps = 0.5; }},
      {"bitrate 1000", [](Settings& s) { s.estimated_bitrate_mbps = 1000.0; },
       [](Settings& s) { s.estimated_bitrate_mbps = 100.0; }},
      {"free space 0.1", [](Settings& s) { s.min_free_space_gb = 0.1; },
       [](Settings& s) { s.min_free_space_gb = 0.5; }},
      {"free space 2000", [](Settings& s) { s.min_free_space_gb = 2000.0; },
       [](Settings& s) { s.min_free_space_gb = 1024.0; }},
      {"expected hours 0", [](Settings& s) { s.expected_recording_hours = 0.0; },
       [](Settings& s) { s.expected_recording_hours = 0.25; }},
      {"expected hours 500", [](Settings& s) { s.expected_recording_hours = 500.0; },
       [](Settings& s) { s.expected_recording_hours = 168.0; }},
      {"reconnect delay 1", [](Settings& s) { s.reconnect_delay_seconds = 1; },
       [](Settings& s) { s.reconnect_delay_seconds = 2; }},
      {"reconnect delay 301", [](Settings& s) { s.reconnect_delay_seconds = 301; },
       [](Settings& s) { s.reconnect_delay_seconds = 300; }},
      {"reconnect attempts 0", [](Settings& s) { s.reconnect_max_attempts = 0; },
       [](Settings& s) { s.reconnect_max_attempts = 1; }},
      {"reconnect attempts 1000", [](Settings& s) { s.reconnect_max_attempts = 1000; },
       [](Settings& s) { s.reconnect_max_attempts = 100; }},
      {"quality uhd", [](Settings& s) { s.quality = "uhd"; },
       [](Settings& s) { s.quality = "UHD"; }},
      {"quality ld", [](Settings& s) { s.quality = "lD"; }, [](Settings& s) { s.quality = "LD"; }},
      {"quality with a space", [](Settings& s) { s.quality = " HD"; }, [](Settings&) {}},
      {"format MKV", [](Settings& s) { s.record_format = "MKV"; },
       [](Settings& s) { s.record_format = "mkv"; }},
      {"format Ts", [](Settings& s) { s.record_format = "Ts"; },
       [](Settings& s) { s.record_format = "ts"; }},
      {"format mov", [](Settings& s) { s.record_format = "mov"; }, [](Settings&) {}},
      {"format empty", [](Settings& s) { s.record_format = ""; }, [](Settings&) {}},
      {"format flv with space", [](Settings& s) { s.record_format = "flv "; }, [](Settings&) {}},
      {"webhook DingTalk", [](Settings& s) { s.webhook_kind = "DingTalk"; },
       [](Settings& s) { s.webhook_kind = "dingtalk"; }},
      {"webhook FEISHU", [](Settings& s) { s.webhook_kind = "FEISHU"; },
       [](Settings& s) { s.webhook_kind = "feishu"; }},
      {"webhook lark", [](Settings& s) { s.webhook_kind = "lark"; }, [](Settings&) {}},
      {"low space switch", [](Settings& s) { s.low_space_action = "switch"; },
       [](Settings& s) { s.low_space_action = "switch"; }},
      {"low space Switch", [](Settings& s) { s.low_space_action = "Switch"; }, [](Settings&) {}},
      {"events with repeats and case",
       [](Settings& s) {
         // "Live" is dropped because event names are case-sensitive, and the repeated "fail" is
         // kept once.
         s.notification_events = {"fail", "fail", "Live", "start"};
       },
       [](Settings& s) {
         s.notification_events = {"fail", "start"};
       }},
      {"events empty", [](Settings& s) { s.notification_events = {}; },
       [](Settings& s) { s.notification_events = {}; }},
      {"observers 0", [](Settings& s) { s.product_max_observers = 0; }, [](Settings&) {}},
      {"observers 4", [](Settings& s) { s.product_max_observers = 4; }, [](Settings&) {}},
      {"observers 6", [](Settings& s) { s.product_max_observers = 6; }, [](Settings&) {}},
      {"observers 1", [](Settings& s) { s.product_max_observers = 1; },
       [](Settings& s) { s.product_max_observers = 1; }},
      {"observers 3", [](Settings& s) { s.product_max_observers = 3; },
       [](Settings& s) { s.product_max_observers = 3; }},
      {"observers 5", [](Settings& s) { s.product_max_observers = 5; },
       [](Settings& s) { s.product_max_observers = 5; }},
      {"no export",
       [](Settings& s) {
         // Turning off both formats would leave nothing to export, so the pair returns to its
         // defaults; switching off just one of them is respected, as the next case shows.
         s.product_export_excel = false;
         s.product_export_csv = false;
       },
       [](Settings&) {}},
      {"csv only",
       [](Settings& s) {
         s.product_export_excel = false;
         s.product_export_csv = true;
       },
       [](Settings& s) {
         s.product_export_excel = false;
         s.product_export_csv = true;
       }},
      {"both exports", [](Settings& s) { s.product_export_csv = true; },
       [](Settings& s) { s.product_export_csv = true; }},
      {"rednote assistance", [](Settings& s) { s.rednote_browser_assistance_enabled = true; },
       [](Settings&) {}},
      {"texts pass untrimmed",
       [](Settings& s) {
         // Free texts are not trimmed, so a path or address with spaces around it is kept exactly
         // as entered.
         s.record_dir = " /a ";
         s.proxy = " p ";
         s.webhook_url = "u ";
       },
       [](Settings& s) {
         s.record_dir = " /a ";
         s.proxy = " p ";
         s.webhook_url = "u ";
       }},
  };
  // default_settings is not in normal form itself: its events are listed as live, start, complete,
  // fail. Inputs therefore start from base but expectations from normal, which differs from base
  // only in the sorted list.
  Settings base = default_settings("");
  Settings normal = base;
  normal.notification_events = {"complete", "fail", "live", "start"};
  EXPECT_EQ(normalize_settings(base), normal);
  for (const auto& c : cases) {
    Settings in = base;
    c.in(in);
    Settings expected = normal;
    c.out(expected);
    Settings once = normalize_settings(in);
    EXPECT_EQ(once, expected) << c.what;
    // Running the result through again must change nothing. This catches a correction whose output
    // would itself be corrected, for example a fallback word in a spelling that is not the
    // standard one.
    EXPECT_EQ(normalize_settings(once), once) << c.what << " (twice)";
  }
}

// Comparisons with NaN are false, so std::clamp or a plain pair of range checks would let it
// through. It has to be caught explicitly, not least because JSON has no number to write for it.
TEST(SettingsNormalize, NotANumberBecomesTheLowerBound) {
  Settings s = default_settings("");
  s.max_hours = std::numeric_limits<double>::quiet_NaN();
  s.min_free_space_gb = std::numeric_limits<double>::quiet_NaN();
  Settings n = normalize_settings(s);
  EXPECT_EQ(n.max_hours, 0.0);
  EXPECT_EQ(n.min_free_space_gb, 0.5);
}

TEST(SettingsWrite, NormalisedDefaultsWriteAllKeysInOrderAndReadBack) {
  // Normalising first matters only for the event order; the text and the record read back are then
  // both in normal form.
  Settings s = normalize_settings(default_settings(""));
  std::string text;
  settings_to_json(s, text);
  EXPECT_EQ(text.rfind(R"({"record_dir":"",)", 0), 0u) << text;
  const std::string tail = R"(,"rednote_browser_assistance_enabled":false})";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Looking for whitespace in the whole text works only because none of the default strings
  // contains any.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  // A whole double keeps its ".0", so a reader can still tell it from an integer field.
  EXPECT_NE(text.find(R"("max_hours":0.0,)"), std::string::npos);

  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  // Comparing the full key list catches a key that is missing, added or out of place, which the
  // checks on the two ends of the text would not.
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));

  auto back = settings_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  // The function returning a string and the one filling a buffer must give the same text.
  EXPECT_EQ(settings_to_json_value(s), text);

  // The buffer is appended to, not replaced.
  std::string buffer = "[";
  settings_to_json(s, buffer);
  EXPECT_EQ(buffer, "[" + text);
}

TEST(SettingsWrite, PrettyWriterIndentsTheSameMembers) {
  Settings s = default_settings("/录制");
  // A single entry keeps the expected indentation short and shows that the writer does not restore
  // the default list.
  s.notification_events = {"live"};
  std::string out;
  // The Writer appends to out, so out has to outlive it; the indentation is chosen here and not in
  // settings_to_pretty_json.
  base::json::Writer w(out, /*pretty=*/true);
  settings_to_pretty_json(s, w);
  EXPECT_EQ(out.rfind("{\n  \"record_dir\": \"/录制\",\n  \"segment_enabled\": false,\n", 0), 0u)
      << out;
  // List entries are indented by four spaces, one level deeper than the members, and the closing
  // bracket returns to two.
  EXPECT_NE(out.find("\n  \"notification_events\": [\n    \"live\"\n  ],\n"), std::string::npos);
  // The text ends at the brace with no final newline; a caller that wants one in its file has to
  // add it.
  EXPECT_TRUE(out.ends_with("\n  \"rednote_browser_assistance_enabled\": false\n}")) << out;
  auto back = settings_from_json(out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(SettingsWrite, EscapesOnlyMandatoryCharacters) {
  Settings s = default_settings("C:\\录制\\\"x\"\n\x1f");
  std::string text = settings_to_json_value(s);
  EXPECT_EQ(text.rfind(R"({"record_dir":"C:\\录制\\\"x\"\n\u001f",)", 0), 0u) << text;
}

}  // namespace
}  // namespace plumacast::model
