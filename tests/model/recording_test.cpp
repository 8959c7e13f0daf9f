/*
 * Checks the exact JSON text written for finished and open recordings, for active recordings and
 * for event log rows. Most expectations compare whole strings or fragments that reach into the
 * neighbouring key, so key order and null handling are tested along with the values. One row is
 * also parsed again to show that the escaped text is still valid JSON.
 */
#include "plumacast/model/recording.hpp"

#include <string>

#include <gtest/gtest.h>

#include "plumacast/model/event_log.hpp"
#include "plumacast/model/product_records.hpp"

namespace plumacast::model {
namespace {

Recording open_recording() {
  Recording r;
  r.id = "rec-1";
  r.room_id = "room-1";
  r.room_name = "主播 \"小A\" \\ 备用\n第二行";
  r.platform = "douyin";
  r.file_path = "/srv/录像/a.mp4";
  r.started_at = "2026-01-02T03:04:05.123+00:00";
  r.status = "录制中";
  // The largest 64-bit and, on the next line, 32-bit unsigned values; a writer going through a
  // double or a signed type would change the digits.
  r.size_bytes = 18446744073709551615ull;
  r.disconnect_count = 4294967295u;
  r.integrity_status = "待检测";
  return r;
}

TEST(RecordingJson, OpenRowKeepsEndedAtAsNullInPlace) {
  EXPECT_EQ(recording_to_json(open_recording()),
            R"({"id":"rec-1","room_id":"room-1","room_name":"主播 \"小A\" \\ 备用\n第二行",)"
            R"("platform":"douyin","file_path":"/srv/录像/a.mp4",)"
            R"("started_at":"2026-01-02T03:04:05.123+00:00","ended_at":null,"status":"录制中",)"
            R"("size_bytes":18446744073709551615,"error":"","disconnect_count":4294967295,)"
            R"("integrity_status":"待检测","parts":[]})");
}

TEST(RecordingJson, EndedRowWritesTimeAndPartsInHeldOrder) {
  Recording r = open_recording();
  r.room_name = "r";
  r.ended_at = "2026-01-02T05:00:00+00:00";
  r.error = "\x01\x1f\b\f\r\t";
  // Unsorted and with a repeat, so sorting or removing duplicates in the writer would fail the
  // test.
  r.parts = {"/b.mp4", "/a.mp4", "/b.mp4"};
  std::string text = recording_to_json(r);
  // The fragment runs on into "status" to prove that a set ended_at takes the same place as the
  // null did.
  EXPECT_NE(text.find(R"("ended_at":"2026-01-02T05:00:00+00:00","status")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("error":"\u0001\u001f\b\f\r\t")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("parts":["/b.mp4","/a.mp4","/b.mp4"]})"), std::string::npos) << text;
  // The page parses it; the text must stay valid JSON with every key.
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->size(), 13u);
  EXPECT_EQ((*parsed)["room_name"], "r");
}

TEST(ActiveRecordingJson, AllMembersInOrder) {
  // The counters run from 1 to 9 in written order, so two swapped numeric members show up in the
  // text.
  ActiveRecording a;
  a.recording_id = "rec";
  a.room_id = "room";
  a.room_name = "名";
  a.output = "/o.ts";
  a.started_at = "s";
  a.finishing_status = "收尾中";
  a.pid = 4242;
  a.size_bytes = 1;
  a.has_written_media = true;
  a.bitrate_bps = 2;
  a.disconnect_count = 3;
  a.predicted_required_bytes = 4;
  a.segment_enabled = true;
  a.segment_seconds = 5;
  a.max_recording_seconds = 6;
  a.recorded_seconds = 7;
  a.media_recorded_seconds = 8;
  a.health_status = "ok";
  a.health_label = "正常";
  a.stall_recovery_count = 9;
  EXPECT_EQ(base::json::to_string(a),
            R"({"recording_id":"rec","room_id":"room","room_name":"名","output":"/o.ts",)"
            R"("started_at":"s","ended_at":null,"finishing_status":"收尾中","pid":4242,)"
            R"("size_bytes":1,"has_written_media":true,"bitrate_bps":2,"disconnect_count":3,)"
            R"("predicted_required_bytes":4,"segment_enabled":true,"segment_seconds":5,)"
            R"("max_recording_seconds":6,"recorded_seconds":7,"media_recorded_seconds":8,)"
            R"("health_status":"ok","health_label":"正常","stall_recovery_count":9})");
  // Setting the optional afterwards must replace the null in place, still directly before
  // finishing_status.
  a.ended_at = "e";
  EXPECT_NE(base::json::to_string(a).find(R"("ended_at":"e","finishing_status")"),
            std::string::npos);
}

TEST(EventLogJson, IdsKeepTheirFullWidth) {
  // 2147483648 is one more than a signed 32-bit integer holds, and the third id is the signed
  // 64-bit maximum, so narrowing anywhere on the way would change the text.
  struct Case {
    std::int64_t id;
    const char* text;
  } cases[] = {
      {1, "1"},
      {2147483648LL, "2147483648"},
      {9223372036854775807LL, "9223372036854775807"},
      {-5, "-5"},
  };
  for (const auto& c : cases) {
    EventLog e{c.id, "t", "info", "recording_started", "r", "名\"", "m", "{\"k\":1}"};
    EXPECT_EQ(base::json::to_string(e),
              std::string(R"({"id":)") + c.text +
                  R"(,"timestamp":"t","level":"info","event":"recording_started",)"
                  R"("room_id":"r","room_name":"名\"","message":"m","details":"{\"k\":1}"})");
  }
}

}  // namespace
}  // namespace plumacast::model
