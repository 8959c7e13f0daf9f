/*
 * Checks the JSON text of the small result and status structures: stream resolution, login and
 * session states, space prediction, room import, product export and the list results. Structures
 * are mostly filled by position and compared with complete literals, so a reordered member or a
 * renamed key makes a case fail. The last test drives the element writers directly through a
 * shared Writer, the way a caller building its own array would.
 */
#include "plumacast/model/results.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// Leaves backup_urls, needs_verification and profile_state_confirmed at their defaults; the test
// below relies on the first two being written as [] and false.
ResolveResult live_result() {
  ResolveResult r;
  r.live = true;
  r.platform = "bilibili";
  r.stream_url = "https://cdn.example/live.flv?a=1&b=2";
  r.live_page_url = "https://live.example/9";
  r.live_session_id = "s-1";
  r.canonical_source = "https://live.example/9";
  r.room_name = "主播\t\"名\"";
  r.account_id = "42";
  r.avatar_url = "a";
  r.cover_url = "c";
  r.message = "正在直播";
  return r;
}

TEST(ResolveResultJson, ProfileStateStaysInMemoryAndEmptyBackupsAreWritten) {
  const std::string expected =
      R"({"live":true,"platform":"bilibili","stream_url":"https://cdn.example/live.flv?a=1&b=2",)"
      R"("live_page_url":"https://live.example/9","live_session_id":"s-1",)"
      R"("canonical_source":"https://live.example/9","backup_urls":[],)"
      R"("room_name":"主播\t\"名\"","account_id":"42","avatar_url":"a","cover_url":"c",)"
      R"("message":"正在直播","needs_verification":false})";
  // Both values of the flag must give the identical text, which proves that it is left out of the
  // JSON rather than written under some key.
  for (bool confirmed : {false, true}) {
    ResolveResult r = live_result();
    r.profile_state_confirmed = confirmed;
    EXPECT_EQ(resolve_result_to_json(r), expected) << confirmed;
  }
  ResolveResult r = live_result();
  r.backup_urls = {"https://b1", "https://b2"};
  r.needs_verification = true;
  std::string text = resolve_result_to_json(r);
  EXPECT_NE(text.find(R"("backup_urls":["https://b1","https://b2"],)"), std::string::npos);
  // The closing brace in the fragment pins needs_verification as the last member.
  EXPECT_NE(text.find(R"("needs_verification":true})"), std::string::npos);
}

TEST(StatusJson, LoginAndSessionShapes) {
  // The braces fill the members in declaration order. Most neighbours are strings, so swapping two
  // of them in a structure would still compile and only show up here as values under the wrong
  // keys. The texts are produced while the table is built, before the loop compares them.
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {login_status_to_json({"logged_out", "未登录", "请先登录", "", false}),
       R"({"status":"logged_out","label":"未登录","message":"请先登录","saved_at":"",)"
       R"("window_open":false})"},
      {login_status_to_json({"ready", "已登录", "", "2026-01-02T03:04:05+00:00", true}),
       R"({"status":"ready","label":"已登录","message":"","saved_at":"2026-01-02T03:04:05+00:00",)"
       R"("window_open":true})"},
      {session_status_to_json({"idle", "未打开", "m", "", "https://shop.example/1", false}),
       R"({"status":"idle","label":"未打开","message":"m","saved_at":"",)"
       R"("source":"https://shop.example/1","window_open":false})"},
      {verification_status_to_json({"needs_verification", "需要验证", "m", "", "s", true}),
       R"({"status":"needs_verification","label":"需要验证","message":"m","saved_at":"",)"
       R"("source":"s","window_open":true})"},
      {douyin_login_status_to_json({"logged_in", "已登录", "可以采集商品"}),
       R"({"status":"logged_in","label":"已登录","message":"可以采集商品"})"},
      {parser_status_to_json({"1.2.0", "", false, "", "已是最新"}),
       R"({"current_version":"1.2.0","latest_version":"","update_available":false,)"
       R"("checked_at":"","message":"已是最新"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ResultJson, CountsAndPredictions) {
  // available_bytes is the unsigned 64-bit maximum and must keep its digits. 5368709120 is 5 *
  // 1024^3 and no longer fits in 32 bits, so a narrowed reserve would show as well.
  EXPECT_EQ(space_prediction_to_json({"/srv/rec", 18446744073709551615ull, 5368709120ull, 0, false,
                                      true, "空间不足，将切换到备用目录"}),
            R"({"directory":"/srv/rec","available_bytes":18446744073709551615,)"
            R"("reserve_bytes":5368709120,"predicted_required_bytes":0,"sufficient":false,)"
            R"("will_switch":true,"message":"空间不足，将切换到备用目录"})");
  EXPECT_EQ(import_rooms_result_to_json({3, 1, 0, 2, "已添加 3 个", true, false}),
            R"({"added":3,"skipped_duplicates":1,"pending_identity":0,"failed_inputs":2,)"
            R"("message":"已添加 3 个","auto_record":true,"monitor_paused":false})");
  // event_count sits at the unsigned 32-bit maximum, and the empty csv_path must still be written
  // as "" instead of being dropped or turned into null.
  EXPECT_EQ(product_export_result_to_json({"rec", 4294967295u, "/x.xlsx", ""}),
            R"({"recording_id":"rec","event_count":4294967295,"excel_path":"/x.xlsx",)"
            R"("csv_path":""})");
}

// An empty list has to give "[]" and not "null" or an empty text, so a reader can iterate over the
// result without a special case.
TEST(ListJson, EmptyListsAreEmptyArraysAndOrderIsKept) {
  EXPECT_EQ(fetch_statuses_to_json({}), "[]");
  EXPECT_EQ(watch_target_statuses_to_json({}), "[]");
  EXPECT_EQ(self_check_items_to_json({}), "[]");

  // Both the ids (b, a) and the times (t2, t1) run backwards, so sorting by either one would break
  // the expected text.
  EXPECT_EQ(
      fetch_statuses_to_json({{"b", "api", "ok", "", "t2"}, {"a", "page", "fail", "x", "t1"}}),
      R"([{"room_id":"b","method":"api","outcome":"ok","message":"","checked_at":"t2"},)"
      R"({"room_id":"a","method":"page","outcome":"fail","message":"x","checked_at":"t1"}])");
  EXPECT_EQ(watch_target_statuses_to_json({{"r", "视频号", 60, true, false, "idle", "", ""}}),
            R"([{"room_id":"r","name":"视频号","interval_seconds":60,"bound":true,)"
            R"("enabled":false,"state":"idle","detail":"","last_checked_at":""}])");
  EXPECT_EQ(
      self_check_items_to_json({{"ffmpeg", true, "/usr/bin/ffmpeg"}, {"linkscout", false, "缺失"}}),
      R"([{"name":"ffmpeg","ok":true,"detail":"/usr/bin/ffmpeg"},)"
      R"({"name":"linkscout","ok":false,"detail":"缺失"}])");
}

// Each element writer emits one object into the Writer it is given and adds no brackets of its
// own. The caller opens and closes the array, and the comma between the two objects comes without
// the caller asking for it. Calling the writers outside begin_array and end_array would not give a
// valid list.
TEST(ListJson, ElementWritersJoinInsideOneArray) {
  std::string out;
  base::json::Writer w(out);
  w.begin_array();
  self_check_item_to_json({"a", true, ""}, w);
  self_check_item_to_json({"b", false, ""}, w);
  w.end_array();
  EXPECT_EQ(out, R"([{"name":"a","ok":true,"detail":""},{"name":"b","ok":false,"detail":""}])");
}

}  // namespace
}  // namespace plumacast::model
