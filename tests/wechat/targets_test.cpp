/*
 * Checks how watch tasks are stored: the rules for names and intervals, the room and target rows
 * that an add writes, the limit of five tasks, and listing and rebinding. Calls go through small
 * wrappers that lock the store, and the results are compared with plain SQL on the same database.
 * A task is a room with a wechat-watch source, and its row in wechat_watch_targets may be missing,
 * so tests also insert such rooms by hand. That table does not exist until something needs to
 * write to it, and listing has to work before then.
 */
#include "plumacast/sites/wechat/watch_targets.hpp"

#include <gtest/gtest.h>

#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/store/rooms.hpp"
#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

using namespace sites::wechat;

// Builds on CommandTest and not on WechatTest, because these calls work on the store alone and
// need no helper or fake clock.
class TargetsTest : public core_test::CommandTest {
 protected:
  // The lock is held by `db` and ends on return, so the wrappers can be called one after another
  // in a test.
  base::Result<std::string> add(std::string_view name, std::uint64_t interval = 180) {
    auto db = core().store.lock();
    return sites::wechat::add_target(*db, name, interval);
  }
  base::Result<std::vector<sites::wechat::WatchTarget>> list() {
    auto db = core().store.lock();
    return sites::wechat::list_targets(*db);
  }
  base::Status rebind(const std::string& id, std::string_view name, std::uint64_t interval) {
    auto db = core().store.lock();
    return sites::wechat::rebind_target(*db, id, name, interval);
  }
  // A watch room written by hand, without a target row.
  void add_watch_room(const std::string& uuid, const std::string& name, std::string created) {
    // The uuid serves as the room id and as the tail of the source, which is what marks the room
    // as a watch task. auto_record is 1, so the listing shows the task as enabled.
    sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
        "VALUES('" +
        uuid + "','" + name + "','wechat-watch://" + uuid + "','wechat','未检测',1,'OD','" +
        created + "');");
  }
};

TEST_F(TargetsTest, NameAndIntervalRules) {
  struct Case {
    std::string name;
    std::uint64_t interval;
    std::string error;  // empty: accepted
  };
  const std::string rule = std::string(sites::wechat::kNameRuleText);
  const std::string range = std::string(sites::wechat::kIntervalRuleText);
  std::string eighty;
  // 80 characters of three bytes each make 240 bytes, and this name is accepted. Adding one "x"
  // makes 81 characters and is refused, so the limit counts characters.
  for (int i = 0; i < 80; ++i) eighty += "名";
  // The interval range includes both ends, 90 and 3600. Spaces are refused at either end of a
  // name, the wide U+3000 included, but allowed inside it. Control characters and the byte 0xff,
  // which is not valid UTF-8, are refused anywhere. The literal with \x7f is split in two because
  // "b" is a hex digit and would otherwise become part of the escape.
  const Case cases[] = {
      {"甲", 90, ""},
      {"乙", 3600, ""},
      {"丙", 89, range},
      {"丁", 3601, range},
      {eighty, 180, ""},
      {eighty + "x", 180, rule},
      {" 戊", 180, rule},
      {"戊 ", 180, rule},
      {"戊\u3000", 180, rule},
      {"a\tb", 180, rule},
      {"a\u0085b", 180, rule},
      {"a\x7f"
       "b",
       180, rule},
      {"", 180, rule},
      {"a\xff", 180, rule},
      {"a b", 180, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case with no rooms lets a refused add be checked against a count of 0, and
    // keeps earlier names and the task limit out of it.
    sql("DELETE FROM rooms;");
    auto id = add(c.name, c.interval);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message;
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, c.error);
      EXPECT_EQ(sql("SELECT count(*) FROM rooms;"), "0\n");
    }
  }
}

TEST_F(TargetsTest, AddWritesTheRoomAndTheRowWithCascade) {
  auto id = add("主播甲", 240);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(sql("SELECT length(source),source,stable_account_id,platform,status,auto_record,"
                "group_name,tags FROM rooms WHERE id='" +
                *id + "';"),
            "51|wechat-watch://" + *id + "|wechat-watch:" + *id + "|wechat|未检测|0||[]\n");
  EXPECT_EQ(sql("SELECT name,interval_seconds FROM wechat_watch_targets;"), "主播甲|240\n");
  EXPECT_NE(sql(".schema wechat_watch_targets").find("ON DELETE CASCADE"), std::string::npos);
  EXPECT_EQ(sql("SELECT \"table\",\"from\",\"to\",on_delete FROM "
                "pragma_foreign_key_list('wechat_watch_targets');"),
            "rooms|room_id|id|CASCADE\n");
  // Only the platform and the source are filled in, which is enough for the room to be recognised
  // as a watch task.
  model::Room room;
  room.platform = "wechat";
  room.source = "wechat-watch://" + *id;
  EXPECT_TRUE(core::is_watch_source(room));
  auto again = add("主播甲", 240);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "该昵称已存在视频号值守任务，请使用重新绑定，勿重复添加同名主播");
  sql("PRAGMA foreign_keys=ON; DELETE FROM rooms WHERE id='" + *id + "';");
  EXPECT_EQ(sql("SELECT count(*) FROM wechat_watch_targets;"), "0\n");
}

TEST_F(TargetsTest, ListingWithoutTheTableAndTheSixthAdd) {
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name='wechat_watch_targets';"), "0\n");
  add_watch_room("11111111-1111-4111-8111-111111111111", "旧任务", "2026-01-01T00:00:01Z");
  // A captured stream room is no target.
  sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
      "VALUES('c1','捕获','https://pull.example.com/a.flv','wechat','未检测',0,'OD',"
      "'2026-01-01T00:00:00Z');");
  // The room has no target row, so its interval falls back to 180. The captured room is older and
  // would come first if it were counted.
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "旧任务");
  EXPECT_EQ((*listed)[0].interval_seconds, 180u);
  EXPECT_TRUE((*listed)[0].enabled);
  EXPECT_EQ((*listed)[0].state, "unbound");
  EXPECT_FALSE((*listed)[0].bound);
  // The handwritten task counts towards the limit although it has no row, so four more make five
  // and the next add is refused. The captured room does not count.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(add("任务" + std::to_string(i)));
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name='wechat_watch_targets';"), "1\n");
  auto sixth = add("第六");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, "当前最多保存5个视频号辅助值守任务；各目标串行检查");
  listed = list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0].name, "旧任务");  // oldest first
}

TEST_F(TargetsTest, StoredIntervalsAreListedWithTheFloorAndRebindKeepsCreation) {
  auto a = add("甲");
  auto b = add("乙");
  ASSERT_TRUE(a && b);
  // Both values are outside the range that an add accepts. The listing raises 30 to 90 but passes
  // 5000 through, so it applies the lower bound and not the upper one.
  sql("UPDATE wechat_watch_targets SET interval_seconds=30 WHERE room_id='" + *a + "';");
  sql("UPDATE wechat_watch_targets SET interval_seconds=5000 WHERE room_id='" + *b + "';");
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].interval_seconds, 90u);
  EXPECT_EQ((*listed)[1].interval_seconds, 5000u);
  // A date far in the past shows whether the rebind below keeps the stored creation time or writes
  // a new one.
  sql("UPDATE wechat_watch_targets SET created_at='2020-01-01T00:00:00Z' WHERE room_id='" + *a +
      "';");
  ASSERT_TRUE(rebind(*a, "甲", 600));
  EXPECT_EQ(sql("SELECT name,interval_seconds,created_at FROM wechat_watch_targets WHERE "
                "room_id='" +
                *a + "';"),
            "甲|600|2020-01-01T00:00:00Z\n");
  // 乙 is the name of the other task, so a rebind cannot be used to get two tasks with one name.
  auto taken = rebind(*a, "乙", 600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "同名值守任务已存在，请先核对并移除重复任务");
  // A room without a row gets one.
  add_watch_room("22222222-2222-4222-8222-222222222222", "手写", "2026-01-02T00:00:00Z");
  // The new name differs from the room's own, 手写, and is accepted here; the row is created with
  // the name and interval given.
  ASSERT_TRUE(rebind("22222222-2222-4222-8222-222222222222", "新名", 120));
  EXPECT_EQ(sql("SELECT name,interval_seconds FROM wechat_watch_targets WHERE room_id="
                "'22222222-2222-4222-8222-222222222222';"),
            "新名|120\n");
}

}  // namespace
}  // namespace plumacast::wechat_test
