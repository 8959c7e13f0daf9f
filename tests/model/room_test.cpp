/*
 * Checks how a room is read from JSON and written back. Reading takes either text or an already
 * parsed value, and either an object with named keys or an array with values in field order;
 * failures come back as exact messages, which the tests compare word for word. Ten keys are
 * required and the other twenty-one fall back to defaults. Writing always emits the 31 keys in one
 * fixed order, which is also the order that the array form and the missing-field messages follow.
 */
#include "plumacast/model/room.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// A room object holding only the ten keys a reader insists on.
base::json::Value required_only() {
  return base::json::Value::parse(R"({
    "id": "2c7e", "name": "主播", "source": "https://live.example/1", "platform": "douyin",
    "status": "未检测", "auto_record": true, "quality": "", "record_format": "",
    "last_error": "", "created_at": "2026-01-02T03:04:05+00:00"})");
}

// Folds success and failure into one string so that tables can list "ok" beside the error
// messages.
std::string room_read_error(const std::string& text) {
  auto r = room_from_json(text);
  return r ? std::string("ok") : r.error().message;
}

// Every field away from its default, with texts that need escaping.
Room full_room() {
  Room r;
  r.id = "id-1";
  r.name = "名字 \"引号\" \\ 斜杠\n换行";
  r.source = "https://live.example/room/9";
  r.platform = "bilibili";
  r.status = "录制中";
  r.auto_record = true;
  // The trailing space here and the padding in record_dir must survive a round trip, since reading
  // and writing do not trim.
  r.quality = "HD ";
  r.record_format = "MKV";
  r.group_name = "组";
  r.tags = {"a", "", "标签"};
  r.record_dir = "  /srv/rec  ";
  r.segment_mode = "on";
  // The unsigned 64-bit maximum shows that the value never passes through a double, which could
  // not hold it exactly.
  r.segment_seconds = 18446744073709551615ull;
  r.max_duration_mode = "custom";
  r.max_recording_seconds = 5400;
  r.duration_limit_reached = true;
  r.notification_mode = "custom";
  r.notification_events = {"fail", "live"};
  r.template_id = "long";
  r.avatar_url = "https://img.example/a.png";
  r.cover_url = "https://img.example/c.png";
  r.watch_schedule_enabled = true;
  r.watch_start_time = "22:00";
  r.watch_end_time = "02:00";
  // 0 and 255 lie outside the default days 1 to 7 but fit in u8; reading and writing check only
  // the width, not the meaning.
  r.watch_days = {0, 7, 255};
  r.product_tracking_mode = "on";
  r.stable_account_id = "acc";
  r.last_live_page_url = "https://live.example/p";
  r.last_error = "\t错误\x01";
  r.last_checked_at = "2026-01-02T03:04:05.123+00:00";
  r.created_at = "2026-01-01T00:00:00+00:00";
  return r;
}

TEST(RoomRead, AbsentOptionalKeysTakeTheColumnDefaults) {
  auto r = room_from_json(required_only());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "2c7e");
  EXPECT_EQ(r->name, "主播");
  EXPECT_TRUE(r->auto_record);
  EXPECT_EQ(r->segment_mode, "inherit");
  EXPECT_EQ(r->max_duration_mode, "inherit");
  EXPECT_EQ(r->notification_mode, "inherit");
  EXPECT_EQ(r->watch_start_time, "00:00");
  EXPECT_EQ(r->watch_end_time, "00:00");
  // A missing watch_days means all seven days, not an empty list, unlike tags and
  // notification_events below.
  EXPECT_EQ(r->watch_days, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r->product_tracking_mode, "off");
  EXPECT_EQ(r->segment_seconds, 0u);
  EXPECT_EQ(r->max_recording_seconds, 0u);
  EXPECT_FALSE(r->duration_limit_reached);
  EXPECT_FALSE(r->watch_schedule_enabled);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->notification_events.empty());
  for (const std::string* text :
       {&r->group_name, &r->record_dir, &r->template_id, &r->avatar_url, &r->cover_url,
        &r->stable_account_id, &r->last_live_page_url, &r->last_checked_at}) {
    EXPECT_EQ(*text, "");
  }
}

TEST(RoomRead, RefusesWhatTheRecordCannotHold) {
  // Starts from a fresh minimal object on each call, so cases cannot affect one another.
  auto without = [](std::initializer_list<const char*> keys) {
    auto v = required_only();
    for (const char* k : keys) v.erase(k);
    return v.dump();
  };
  // Replaces the key when it is present and adds it otherwise, which lets the same helper test
  // optional, misspelt and unknown keys.
  auto with = [](const char* key, base::json::Value value) {
    auto v = required_only();
    v[key] = std::move(value);
    return v.dump();
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // With several keys missing, the error names the first in field order: dropping name and id
  // reports id, whatever order they were erased in. A null is not the same as an absent key, so
  // segment_mode set to null fails although leaving it out is fine. A wrong kind says "invalid
  // type", while a number of the right kind but out of range says "invalid value". "Name" passes
  // because keys are case-sensitive and unknown ones are ignored.
  const Case cases[] = {
      {without({"last_error"}), "missing field `last_error`"},
      {without({"last_checked_at"}), "ok"},
      {without({"record_format"}), "missing field `record_format`"},
      {without({"name", "id"}), "missing field `id`"},
      {without({"created_at", "status"}), "missing field `status`"},
      {with("segment_mode", nullptr), "invalid type: null, expected a string"},
      {with("tags", nullptr), "invalid type: null, expected a sequence"},
      {with("auto_record", nullptr), "invalid type: null, expected a boolean"},
      {with("auto_record", 1), "invalid type: integer `1`, expected a boolean"},
      {with("segment_seconds", -1), "invalid value: integer `-1`, expected u64"},
      {with("segment_seconds", 60.5), "invalid type: floating point `60.5`, expected u64"},
      {with("segment_seconds", 60.0), "invalid type: floating point `60.0`, expected u64"},
      {with("segment_seconds", "60"), "invalid type: string \"60\", expected u64"},
      {with("max_recording_seconds", 18446744073709551615ull), "ok"},
      {with("watch_days", base::json::Value::parse("[1,300]")),
       "invalid value: integer `300`, expected u8"},
      {with("watch_days", base::json::Value::parse("[1,-1]")),
       "invalid value: integer `-1`, expected u8"},
      {with("tags", base::json::Value::parse(R"(["a",1])")),
       "invalid type: integer `1`, expected a string"},
      {with("Name", "other"), "ok"},
      {with("unknown", base::json::Value::parse(R"({"x":[null,{}]})")), "ok"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"("a room")", "invalid type: string \"a room\", expected struct Room"},
      {"null", "invalid type: null, expected struct Room"},
      {"7", "invalid type: integer `7`, expected struct Room"},
      {"{", ""},  // malformed text: the parser's own message
  };
  for (const auto& c : cases) {
    auto got = room_read_error(c.text);
    // An empty expectation means that any failure will do, because the wording belongs to the JSON
    // parser.
    if (c.error.empty()) {
      EXPECT_NE(got, "ok") << c.text;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(RoomRead, RepeatedKeyIsRefusedEvenWhenTheValuesAgree) {
  std::string text = required_only().dump();
  // Position 1 is just behind the opening brace. The minimal object has no segment_mode, so the
  // first insertion is valid and only the second creates a repeat.
  text.insert(1, R"("segment_mode":"on",)");
  EXPECT_EQ(room_read_error(text), "ok");
  text.insert(1, R"("segment_mode":"on",)");
  EXPECT_EQ(room_read_error(text), "duplicate field `segment_mode`");
  // The first of two values is not kept either when the value came parsed.
  auto parsed = base::json::parse(text);
  // Parsing itself accepts the repeated key; the refusal comes from the conversion, so the parsed
  // value must still hold both entries.
  ASSERT_TRUE(parsed);
  auto r = room_from_json(*parsed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `segment_mode`");
}

// Reading does not correct anything: case, trailing spaces, repeats, unknown words and odd day
// numbers arrive as they were given.
TEST(RoomRead, KeepsWordsAndListsExactlyAsGiven) {
  auto v = required_only();
  v["quality"] = "hd ";
  v["segment_mode"] = "ON";
  v["watch_days"] = base::json::Value::parse("[0,9,9]");
  v["notification_events"] = base::json::Value::parse(R"(["start","start","bogus"])");
  auto r = room_from_json(v);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->quality, "hd ");
  EXPECT_EQ(r->segment_mode, "ON");
  EXPECT_EQ(r->watch_days, (std::vector<std::uint8_t>{0, 9, 9}));
  EXPECT_EQ(r->notification_events, (std::vector<std::string>{"start", "start", "bogus"}));
}

TEST(RoomRead, ArrayFormNeedsAllThirtyOneValues) {
  std::string compact = room_to_json(full_room());
  auto object = base::json::parse(compact);
  ASSERT_TRUE(object);
  base::json::Value values = base::json::Value::array();
  // Building the array this way relies on the parsed object keeping the keys in the order of the
  // text.
  for (const auto& [key, value] : object->items()) values.push_back(value);
  ASSERT_EQ(values.size(), 31u);

  auto r = room_from_json(values);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, full_room());

  // The length named is the position of the first required value that is
  // missing, so defaulted positions in between are passed over.
  struct Case {
    std::size_t size;
    const char* error;
  };
  // Counting from 0, the last required fields are last_error at 28 and created_at at 30, with
  // last_checked_at, which has a default, at 29. So 29 values are reported as length 30, and 10
  // values as 28, because positions 10 to 27 all have defaults. With no values at all, id at 0 is
  // the first one missing.
  const Case cases[] = {
      {30, "invalid length 30, expected struct Room with 31 elements"},
      {29, "invalid length 30, expected struct Room with 31 elements"},
      {28, "invalid length 28, expected struct Room with 31 elements"},
      {10, "invalid length 28, expected struct Room with 31 elements"},
      {0, "invalid length 0, expected struct Room with 31 elements"},
  };
  for (const auto& c : cases) {
    base::json::Value shorter = base::json::Value::array();
    for (std::size_t i = 0; i < c.size; ++i) shorter.push_back(values[i]);
    auto got = room_from_json(shorter);
    ASSERT_FALSE(got) << c.size;
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(room_read_error(shorter.dump()), c.error);
  }

  // One value too many is refused on both routes, but with different messages: a parsed array
  // knows its full length of 32, while the text reader stops at the unexpected extra characters.
  base::json::Value longer = values;
  longer.push_back("");
  auto got = room_from_json(longer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid length 32, expected fewer elements in array");
  EXPECT_EQ(room_read_error(longer.dump()), "trailing characters");

  base::json::Value wrong_kind = values;
  wrong_kind[12] = "3600";  // segment_seconds
  EXPECT_EQ(room_read_error(wrong_kind.dump()), "invalid type: string \"3600\", expected u64");
}

TEST(RoomWrite, WritesEveryKeyInOrderCompactly) {
  Room r;
  // One filled list beside the empty notification_events shows both array forms in a single text.
  r.tags = {"x"};
  std::string text = room_to_json(r);
  const char* expected =
      R"({"id":"","name":"","source":"","platform":"","status":"","auto_record":false,)"
      R"("quality":"","record_format":"","group_name":"","tags":["x"],"record_dir":"",)"
      R"("segment_mode":"inherit","segment_seconds":0,"max_duration_mode":"inherit",)"
      R"("max_recording_seconds":0,"duration_limit_reached":false,"notification_mode":"inherit",)"
      R"("notification_events":[],"template_id":"","avatar_url":"","cover_url":"",)"
      R"("watch_schedule_enabled":false,"watch_start_time":"00:00","watch_end_time":"00:00",)"
      R"("watch_days":[1,2,3,4,5,6,7],"product_tracking_mode":"off","stable_account_id":"",)"
      R"("last_live_page_url":"","last_error":"","last_checked_at":"","created_at":""})";
  EXPECT_EQ(text, expected);
}

TEST(RoomWrite, EscapesOnlyWhatJsonRequires) {
  Room r = full_room();
  std::string text = room_to_json(r);
  EXPECT_NE(text.find(R"("name":"名字 \"引号\" \\ 斜杠\n换行")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_error":"\t错误\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("segment_seconds":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("watch_days":[0,7,255],)"), std::string::npos) << text;
}

TEST(RoomWrite, ReadsBackFieldByField) {
  // A default room has empty strings in its required fields. They must still be written, otherwise
  // reading the text back would fail with a missing field.
  for (const Room& r : {Room{}, full_room()}) {
    auto back = room_from_json(room_to_json(r));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
  }
}

}  // namespace
}  // namespace plumacast::model
