/*
 * Fixes the content of the built-in room templates and the rules by which a room's own policy is
 * laid over the global settings. The main test is a table: each case changes a default room and
 * states the matching change to the normalised global settings, and whole structs are compared so
 * that an unintended change in another field fails too. A last test leaves the room at its
 * defaults and feeds in global values that need correcting, to show that effective_settings also
 * normalises.
 */
#include "plumacast/model/templates.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// Position is part of the contract, since other tests take the first template by index. The last
// two values of each entry are the segment length in seconds and the expected hours.
TEST(RoomTemplates, ThreeFixedTemplatesInOrder) {
  auto list = room_templates();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (RoomTemplate{"short", "短视频", "高清 MP4，不分段，按 2 小时预测空间", "HD",
                                   "mp4", false, 3600, 2.0}));
  EXPECT_EQ(list[1], (RoomTemplate{"long", "长直播", "原画 MKV，每 60 分钟分段，抗异常能力更强",
                                   "OD", "mkv", true, 3600, 12.0}));
  EXPECT_EQ(list[2],
            (RoomTemplate{"low-space", "低空间模式", "标清 MP4，每 20 分钟分段，按 3 小时预测",
                          "SD", "mp4", true, 1200, 3.0}));
  // A caller may change its copy without touching the next one.
  list[0].id = "changed";
  EXPECT_EQ(room_templates()[0].id, "short");
}

// The whole-number hours must appear as 2.0, so that the field always reads as a floating-point
// number.
TEST(RoomTemplates, WritesItsKeysInOrderWithFloatHours) {
  EXPECT_EQ(base::json::to_string(room_templates()[0]),
            R"({"id":"short","name":"短视频","description":"高清 MP4，不分段，按 2 小时预测空间",)"
            R"("quality":"HD","record_format":"mp4","segment_enabled":false,)"
            R"("segment_seconds":3600,"expected_hours":2.0})");
}

// Global settings away from every value a room could give, so each case shows
// which field the room changed and that nothing else moved.
Settings global_settings() {
  Settings s = default_settings("/global");
  s.quality = "UHD";
  s.record_format = "flv";
  s.segment_enabled = true;
  // Lies inside the accepted range of 60 to 86400, so normalisation leaves it alone and a case
  // that ignores the room's length ends with 1800.
  s.segment_seconds = 1800;
  s.max_hours = 12.0;
  s.expected_recording_hours = 5.0;
  s.notification_events = {"fail"};
  return s;
}

TEST(EffectiveSettings, RoomPolicyOverridesTheGlobalSettings) {
  struct Case {
    // Printed when a comparison fails, as the only sign of which row it was.
    const char* what;
    std::function<void(Room&)> room;
    std::function<void(Settings&)> expect;  // applied to the normalised global settings
  };
  // An untouched room inherits everything, but a set value that is not recognised does not fall
  // back to the global one: quality becomes OD, even when it is just a blank, and format becomes
  // mp4. Letter case is forgiven for both. Folders lose outer whitespace, including ideographic
  // and no-break spaces, while inner spaces stay; a folder of whitespace alone inherits the global
  // one.
  const Case cases[] = {
      {"defaults", [](Room&) {}, [](Settings&) {}},
      {"lower-case quality", [](Room& r) { r.quality = "hd"; },
       [](Settings& s) { s.quality = "HD"; }},
      {"unknown quality", [](Room& r) { r.quality = "best"; },
       [](Settings& s) { s.quality = "OD"; }},
      {"blank quality", [](Room& r) { r.quality = " "; }, [](Settings& s) { s.quality = "OD"; }},
      {"format in capitals", [](Room& r) { r.record_format = "MKV"; },
       [](Settings& s) { s.record_format = "mkv"; }},
      {"unknown format", [](Room& r) { r.record_format = "mov"; },
       [](Settings& s) { s.record_format = "mp4"; }},
      {"folder with spaces", [](Room& r) { r.record_dir = " \t/srv/录制 \n"; },
       [](Settings& s) { s.record_dir = "/srv/录制"; }},
      {"folder with ideographic spaces", [](Room& r) { r.record_dir = "\u3000/srv/a b\u3000"; },
       [](Settings& s) { s.record_dir = "/srv/a b"; }},
      {"blank folder", [](Room& r) { r.record_dir = "  \u3000\u00a0 "; }, [](Settings&) {}},
      {"segments on, short length",
       [](Room& r) {
         // A room length under 60 is ignored rather than raised to 60, so the global 1800 remains.
         r.segment_mode = "on";
         r.segment_seconds = 30;
       },
       [](Settings&) {}},
      {"segments on, 59 s",
       [](Room& r) {
         // The last value below the limit; together with the next case it fixes the boundary
         // between 59 and 60.
         r.segment_mode = "on";
         r.segment_seconds = 59;
       },
       [](Settings&) {}},
      {"segments on, 60 s",
       [](Room& r) {
         r.segment_mode = "on";
         r.segment_seconds = 60;
       },
       [](Settings& s) { s.segment_seconds = 60; }},
      {"segments on, too long",
       [](Room& r) {
         // Too long is treated differently from too short: 100000 is cut to 86400, one day,
         // instead of being ignored.
         r.segment_mode = "on";
         r.segment_seconds = 100000;
       },
       [](Settings& s) { s.segment_seconds = 86400; }},
      {"segments off",
       [](Room& r) {
         // With segments off the room's length has no effect, so segment_seconds stays at the
         // global 1800 and not 600.
         r.segment_mode = "off";
         r.segment_seconds = 600;
       },
       [](Settings& s) { s.segment_enabled = false; }},
      {"segment word in capitals",
       [](Room& r) {
         // Mode words are matched exactly, unlike quality and format. "OFF" counts as no override,
         // and segmenting stays on as in the global settings.
         r.segment_mode = "OFF";
         r.segment_seconds = 600;
       },
       [](Settings&) {}},
      {"duration off", [](Room& r) { r.max_duration_mode = "off"; },
       [](Settings& s) { s.max_hours = 0.0; }},
      {"custom duration",
       [](Room& r) {
         // Seconds are turned into hours: 5400 / 3600 = 1.5.
         r.max_duration_mode = "custom";
         r.max_recording_seconds = 5400;
       },
       [](Settings& s) { s.max_hours = 1.5; }},
      {"custom duration of 0 s", [](Room& r) { r.max_duration_mode = "custom"; },
       [](Settings& s) { s.max_hours = 0.0; }},
      {"custom duration too long",
       [](Room& r) {
         // 1000000 seconds are about 277.8 hours, which is capped at 168, one week.
         r.max_duration_mode = "custom";
         r.max_recording_seconds = 1000000;
       },
       [](Settings& s) { s.max_hours = 168.0; }},
      {"duration word unknown",
       [](Room& r) {
         r.max_duration_mode = "Custom";
         r.max_recording_seconds = 5400;
       },
       [](Settings&) {}},
      {"template long", [](Room& r) { r.template_id = "long"; },
       [](Settings& s) { s.expected_recording_hours = 12.0; }},
      {"template low-space", [](Room& r) { r.template_id = "low-space"; },
       [](Settings& s) { s.expected_recording_hours = 3.0; }},
      {"template short", [](Room& r) { r.template_id = "short"; },
       [](Settings& s) { s.expected_recording_hours = 2.0; }},
      {"template id in capitals", [](Room& r) { r.template_id = "LONG"; }, [](Settings&) {}},
      {"only the hours of a template count",
       [](Room& r) {
         // The short template itself says HD, mp4 and no segments, yet the room's SD and segments
         // on win and the format stays at the global flv. From the template only the 2.0 expected
         // hours are used.
         r.template_id = "short";
         r.quality = "SD";
         r.segment_mode = "on";
       },
       [](Settings& s) {
         s.quality = "SD";
         s.segment_enabled = true;
         s.expected_recording_hours = 2.0;
       }},
      {"notifications off keep the global events",
       [](Room& r) {
         // The result still carries the global event list, so code that sends notifications must
         // look at the room's mode and list itself.
         r.notification_mode = "off";
         r.notification_events = {"live"};
       },
       [](Settings&) {}},
      {"watch schedule does not enter",
       [](Room& r) {
         // Watch times and product tracking have no counterpart in the result; they must be read
         // from the room.
         r.watch_schedule_enabled = true;
         r.watch_days = {};
         r.product_tracking_mode = "on";
       },
       [](Settings&) {}},
  };
  const Settings global = global_settings();
  for (const auto& c : cases) {
    Room room;
    c.room(room);
    // A copy taken before the call, to prove that working out the settings leaves the room as it
    // was.
    const Room before = room;
    // The expectation starts from normalised settings because the result is normalised as well;
    // starting from the raw ones could report differences the room did not cause.
    Settings expected = normalize_settings(global);
    c.expect(expected);
    EXPECT_EQ(effective_settings(global, room), expected) << c.what;
    EXPECT_EQ(room, before) << c.what;
  }
  EXPECT_EQ(global, global_settings());
}

TEST(EffectiveSettings, NormalisesWhatTheGlobalSettingsBring) {
  Settings global = global_settings();
  // A global length below the limit is raised to 60, whereas the same kind of value from a room is
  // dropped.
  global.segment_seconds = 10;
  global.quality = "uhd";
  // Zero expected hours are lifted to the minimum of 0.25, a quarter of an hour.
  global.expected_recording_hours = 0.0;
  // Set to true on purpose: the result must have it switched off even though the room asks for
  // nothing.
  global.rednote_browser_assistance_enabled = true;
  // The repeated "start" is dropped and "live" comes first in the result although it was given
  // second, so the input order is not kept.
  global.notification_events = {"start", "live", "start"};
  Settings s = effective_settings(global, Room{});
  EXPECT_EQ(s.segment_seconds, 60u);
  EXPECT_EQ(s.quality, "UHD");
  EXPECT_EQ(s.expected_recording_hours, 0.25);
  EXPECT_FALSE(s.rednote_browser_assistance_enabled);
  EXPECT_EQ(s.notification_events, (std::vector<std::string>{"live", "start"}));
}

}  // namespace
}  // namespace plumacast::model
