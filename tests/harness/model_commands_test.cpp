/*
 * Runs the harness program once per case and compares its exit status and printed text with what
 * the model functions give when called directly in the test. Input goes in as standard input, or
 * as two files for `effective`. Accepted input must end with status 0 and one printed record,
 * refused input with status 1.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../store/store_fixture.hpp"
#include "harness_cli.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/model/templates.hpp"

namespace plumacast::store_test {
namespace {

// Takes off one trailing newline at most, the one the harness prints after a record; empty text
// comes back unchanged.
std::string without_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(HarnessModel, SettingsDefaultsAndReadsGoThroughTheModel) {
  auto r = harness({"settings-default", "/rec"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  auto defaults = model::settings_from_json(without_newline(r.output));
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(*defaults, model::normalize_settings(model::default_settings("/rec")));

  // A folder whose name is not UTF-8 gives a record that could never be
  // read back: it is refused.
  r = harness({"settings-default", "/rec/\xff"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output, "error: record_dir 的文字不是有效的 UTF-8，无法保存\n");

  // An interval of 1 second goes in and 5 must come out, so a value below the minimum is raised,
  // not refused.
  model::Settings raw = model::default_settings("/rec");
  raw.check_interval_seconds = 1;
  std::string text;
  ASSERT_TRUE(model::settings_to_json(raw, text));
  r = harness({"settings-read"}, text);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(model::settings_from_json(without_newline(r.output))->check_interval_seconds, 5u);

  r = harness({"settings-read"}, R"({"record_dir":5})");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.output.starts_with("error: invalid type: integer `5`")) << r.output;
}

TEST(HarnessModel, RoomsTemplatesAndEffectiveSettings) {
  model::Room room;
  room.id = "r1";
  room.name = "主播";
  room.source = "https://live.douyin.com/1";
  room.segment_mode = "on";
  room.segment_seconds = 600;
  // The reply must repeat this text byte for byte, so a field lost or reordered on the way fails
  // the test.
  const std::string room_text = model::room_to_json(room);
  auto r = harness({"room-read"}, room_text);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, room_text + "\n");
  r = harness({"room-read"}, "[]");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.output.starts_with("error: ")) << r.output;

  r = harness({"templates"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, base::json::to_string(model::room_templates()) + "\n");

  TempDir dir;
  const auto settings_file = dir.path() / "settings.json";
  const auto room_file = dir.path() / "room.json";
  std::string settings_text;
  ASSERT_TRUE(model::settings_to_json(model::default_settings("/rec"), settings_text));
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the harness opens them.
  std::ofstream(settings_file) << settings_text;
  std::ofstream(room_file) << room_text;
  r = harness({"effective", settings_file.string(), room_file.string()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  auto effective = model::settings_from_json(without_newline(r.output));
  ASSERT_TRUE(effective) << r.output;
  EXPECT_EQ(*effective, model::effective_settings(model::default_settings("/rec"), room));
  // The comparison above would also hold if the model ignored the room; these two checks pin its
  // "on" and 600.
  EXPECT_TRUE(effective->segment_enabled);
  EXPECT_EQ(effective->segment_seconds, 600u);

  r = harness({"effective", (dir.path() / "missing.json").string(), room_file.string()});
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace plumacast::store_test
