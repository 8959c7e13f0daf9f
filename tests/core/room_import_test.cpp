#include "plumacast/core/room_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plumacast/store/rooms.hpp"
#include "room_import_fixture.hpp"

namespace plumacast::core {
namespace {

using import_test::ImportTest;

constexpr std::string_view kRednoteAlias = "小红书号码添加及主页监控已停用，请使用有效直播间链接";
constexpr std::string_view kUnknown = "存在无法识别的内容，请粘贴链接或账号资料中的唯一抖音号";
constexpr std::string_view kRednoteProfile =
    "小红书主页监控已停用，请使用有效直播间链接重新添加；已有任务和录像保留";

model::ImportRoomsResult counts(std::uint64_t added, std::uint64_t duplicates,
                                std::uint64_t pending, std::uint64_t failed, std::string message,
                                bool auto_record) {
  return {added, duplicates, pending, failed, std::move(message), auto_record, false};
}

TEST_F(ImportTest, LinesNamesAndDuplicatesLandInTheDatabase) {
  {
    auto db = core_->store.lock();
    auto settings = store::load_settings(*db);
    ASSERT_TRUE(settings);
    settings->quality = "HD";
    settings->record_format = "ts";
    ASSERT_TRUE(store::write_settings(*db, *settings));
  }
  // Blank lines and lines of (Unicode) spaces count for nothing; the same
  // streamer behind two spellings of the link is added once.
  const std::string text =
      "\n   \n主播甲 | https://live.douyin.com/123456\r\n\u3000\u00a0\n"
      "看直播\u3000https://live.douyin.com/123456?enter_from=share\u3000快来！\n"
      "|https://live.bilibili.com/42】\n"
      "rtmp://203.0.113.5/live/stream，备用\n";
  auto r = import_rooms_from_text(*core_, text, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, counts(3, 1, 0, 0, "", true));
  EXPECT_EQ(sql("SELECT name, source, platform, status, auto_record, quality, record_format "
                "FROM rooms ORDER BY rowid"),
            "主播甲|https://live.douyin.com/123456|douyin|未检测|1|HD|ts\n"
            "https://live.bilibili.com/42|https://live.bilibili.com/42|bilibili|未检测|1|HD|ts\n"
            "rtmp://203.0.113.5/live/stream|rtmp://203.0.113.5/live/stream|direct|未检测|1|HD|"
            "ts\n");

  // Pasting only rooms that exist adds nothing and changes nothing.
  const std::string before = sql("SELECT * FROM rooms ORDER BY rowid");
  auto again = import_rooms_from_text(
      *core_, "别名|https://live.douyin.com/123456?from=x\nlive.bilibili.com/42", false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, counts(0, 2, 0, 0, "", false));
  EXPECT_EQ(sql("SELECT * FROM rooms ORDER BY rowid"), before);

  auto json = import_rooms(*core_, "", false);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"added":0,"skipped_duplicates":0,"pending_identity":0,"failed_inputs":0,)"
                   R"("message":"","auto_record":false,"monitor_paused":false})");
}

TEST_F(ImportTest, OnlyTheFirstFiftyCandidatesCount) {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "https://live.bilibili.com/" + std::to_string(i) + "\n";
  // A line past the limit is not even read: no failure is counted for it.
  text += "???\n";
  auto r = import_rooms_from_text(*core_, text, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, counts(50, 0, 0, 0, "", false));
  EXPECT_EQ(sql("SELECT count(*), min(source), max(name) FROM rooms WHERE platform='bilibili'"),
            "50|https://live.bilibili.com/1|https://live.bilibili.com/9\n");
  EXPECT_EQ(sql("SELECT count(*) FROM rooms WHERE source LIKE '%/51'"), "0\n");

  // Fifty links on one line stop at fifty too.
  std::string line;
  for (int i = 100; i < 160; ++i) line += "https://live.bilibili.com/" + std::to_string(i) + " ";
  r = import_rooms_from_text(*core_, line, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->added, 50u);
}

TEST_F(ImportTest, RefusalsCountAndTheMessageKeepsThreeTexts) {
  const std::string text =
      "乱码???\n"
      "再来一行无法识别!!!\n"
      "小红书号：26784\n"
      "XHS#abc\n"
      "https://www.xiaohongshu.com/user/profile/0123456789abcdef0123456789?x=1\n"
      "https://www.xiaohongshu.com/user/profile/0123456789ABCDEF01234567\n"
      "联系 someone@example.com\n";
  auto r = import_rooms_from_text(*core_, text, false);
  ASSERT_TRUE(r) << r.error().message;
  // The unrecognised text appears once although three lines were not
  // understood; only three texts are kept.
  EXPECT_EQ(r->failed_inputs, 6u) << r->message;
  EXPECT_EQ(r->message, std::string(kUnknown) + "；" + std::string(kRednoteAlias) + "；" +
                            std::string(kRednoteAlias));
  EXPECT_EQ(r->added, 1u);  // the profile link of 26 characters is no profile
  EXPECT_EQ(sql("SELECT count(*) FROM rooms"), "1\n");

  auto profile = import_rooms_from_text(
      *core_, "https://www.xiaohongshu.com/user/profile/5f0123456789abcdef012345", false);
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, counts(0, 0, 0, 1, std::string(kRednoteProfile), false));

  // A Zhihu profile is no room; its theater is.
  const std::string zhihu_refused =
      "知乎个人主页无法录制，请添加知乎直播间（zhihu.com/theater/…）链接";
  for (const char* link : {"https://www.zhihu.com/people/some-one", "www.zhihu.com/people/abc?x=1",
                           "主播|https://zhihu.com/people/x"}) {
    auto zhihu = import_rooms_from_text(*core_, link, false);
    ASSERT_TRUE(zhihu) << link;
    EXPECT_EQ(*zhihu, counts(0, 0, 0, 1, zhihu_refused, false)) << link;
  }
  auto theater = import_rooms_from_text(*core_, "https://www.zhihu.com/theater/123", false);
  ASSERT_TRUE(theater);
  EXPECT_EQ(theater->added, 1u) << theater->message;
  EXPECT_EQ(sql("SELECT count(*) FROM rooms WHERE platform='zhihu'"), "1\n");
}

// Every snapshot carries the rooms' addresses and names: a pasted address
// is refused beyond 2048 bytes, a name is cut to 80 characters.
TEST_F(ImportTest, LongAddressesAreRefusedAndLongNamesCut) {
  const auto address = [](std::size_t bytes) {
    const std::string head = "https://203.0.113.9/live/", tail = ".flv";
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  std::string name_81;
  for (int i = 0; i < 81; ++i) name_81 += i < 79 ? "名" : "尾";
  const std::string text = address(2048) + "\n" + address(2049) + "\n" + name_81 + "|" +
                           address(100) + "\n" + std::string(300'000, 'n') + "|" +
                           address(300'027) + "\n" + "\x01\x02|" + address(200) + "\n";
  auto r = import_rooms_from_text(*core_, text, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r,
            counts(3, 0, 0, 2, "直播间地址超过 2048 字节，未添加；直播间地址超过 2048 字节，未添加",
                   false));
  // Without a usable name the address stands in, cut like any name.
  std::string names;
  for (const auto& n :
       {address(2048).substr(0, 80), name_81.substr(0, 80 * 3), address(200).substr(0, 80)})
    names += n + "|" + std::to_string(n.size()) + "\n";
  EXPECT_EQ(sql("SELECT name, length(CAST(name AS BLOB)) FROM rooms ORDER BY rowid"), names);
  EXPECT_EQ(sql("SELECT max(length(source)) FROM rooms"), "2048\n");
}

// Links glued to Chinese text, curly quotes, a zero-width mark or a closing
// "/" still name their rooms; a link that names no room is counted and said.
TEST_F(ImportTest, GluedLinksAddTheirRoomsAndLinksThatAreNoRoomsAreCounted) {
  struct Case {
    std::string line;
    std::string source;  // the room it adds; empty: none
  };
  const std::vector<Case> cases = {
      {"https://live.bilibili.com/42", "https://live.bilibili.com/42"},
      {"主播丁“https://live.douyin.com/3”", "https://live.douyin.com/3"},
      {"https://live.douyin.com/123456/", "https://live.douyin.com/123456"},
      {"看直播https://live.douyin.com/55哈哈", "https://live.douyin.com/55"},
      {"https://live.douyin.com/77\u200b复制", "https://live.douyin.com/77"},
      {"「https://live.douyin.com/88」》！", "https://live.douyin.com/88"},
      {"主播戊 live.douyin.com/99？", "https://live.douyin.com/99"},
      {"https://www.douyin.com/video/7312345678901234567", ""},
      {"https://www.douyin.com/video/7312345678901234568/", ""},
  };
  std::string text;
  std::string expected;
  for (const auto& c : cases) {
    text += c.line + "\n";
    if (!c.source.empty()) expected += c.source + "\n";
  }
  auto r = import_rooms_from_text(*core_, text, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, counts(7, 0, 0, 2, "2 个链接不是直播间链接，未添加", false));
  EXPECT_EQ(sql("SELECT source FROM rooms ORDER BY rowid"), expected);
}

// A file, a transfer address or a local path names no room: each is refused
// by its kind and no room is stored with its file name for a host; a room
// link on the same line is still added.
TEST_F(ImportTest, FileAndLocalAddressesAreRefusedByTheirKind) {
  struct Case {
    std::string line;
    std::string message;
    std::string source;  // the room it adds; empty: none
  };
  const std::vector<Case> cases = {
      {"file:///tmp/src420.flv", "不支持 file:// 地址", ""},
      {"FILE:///home/u/live.flv", "不支持 file:// 地址", ""},
      {"ftp://127.0.0.1/pub/live.flv", "不支持 ftp:// 地址", ""},
      {"主播|ftp://media.example.com/live.flv", "不支持 ftp:// 地址", ""},
      {"/srv/media/live.flv", "不支持本地文件路径", ""},
      {"~/视频/src.flv", "不支持本地文件路径", ""},
      {"./live.flv", "不支持本地文件路径", ""},
      {"C:\\Users\\u\\live.flv", "不支持本地文件路径", ""},
      {"file:///tmp/a.flv https://live.bilibili.com/5", "不支持 file:// 地址",
       "https://live.bilibili.com/5"},
      {"看 /tmp/b.flv 或 live.douyin.com/66", "不支持本地文件路径", "https://live.douyin.com/66"},
  };
  for (const auto& c : cases) {
    auto r = import_rooms_from_text(*core_, c.line, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, counts(c.source.empty() ? 0 : 1, 0, 0, 1, c.message, false)) << c.line;
  }
  EXPECT_EQ(sql("SELECT source FROM rooms ORDER BY rowid"),
            "https://live.bilibili.com/5\nhttps://live.douyin.com/66\n");
}

// A search that answers from a table and records which numbers it was asked.
struct AccountTable {
  std::vector<std::string> asked;
  DouyinAccountSearch search() {
    return [this](std::string_view number) -> base::Result<std::optional<FoundDouyinAccount>> {
      asked.emplace_back(number);
      if (number == "broken_1") return base::fail("搜索窗口加载超时");
      if (number.starts_with("found")) {
        return FoundDouyinAccount{"https://www.douyin.com/user/MS4w_" + std::string(number),
                                  number == "found_named" ? "" : "昵称" + std::string(number)};
      }
      return std::nullopt;
    };
  }
};

TEST_F(ImportTest, DouyinNumbersAreLookedUpFiveAtMost) {
  AccountTable table;
  const std::string text =
      "found_a\n"
      "抖音号：broken_1\n"
      "自定义名|found_named\n"
      "douyin:nobody_2\n"
      "found_b\n"
      "late_one\n"
      "late_two\n"
      "FOUND_A\n"  // the same account: numbers compare without case
      "found_a\n";
  auto r = import_rooms_from_text(*core_, text, false, table.search());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(table.asked, (std::vector<std::string>{"found_a", "broken_1", "found_named", "nobody_2",
                                                   "found_b"}));
  // broken_1 (error), nobody_2 (no account), late_one, late_two (no lookup
  // left): pending but added.
  EXPECT_EQ(*r, counts(7, 2, 4, 0, "抖音号 broken_1：搜索窗口加载超时", false));
  EXPECT_EQ(sql("SELECT name || ' ' || source FROM rooms ORDER BY rowid"),
            "昵称found_a https://www.douyin.com/user/MS4w_found_a\n"
            "抖音号 broken_1 douyin://account/?id=broken_1\n"
            "自定义名 https://www.douyin.com/user/MS4w_found_named\n"
            "抖音号 nobody_2 douyin://account/?id=nobody_2\n"
            "昵称found_b https://www.douyin.com/user/MS4w_found_b\n"
            "抖音号 late_one douyin://account/?id=late_one\n"
            "抖音号 late_two douyin://account/?id=late_two\n");

  // Without a search the numbers wait unidentified.
  r = import_rooms_from_text(*core_, "another_3\nlate_one", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, counts(1, 1, 2, 0, "", false));
}

TEST_F(ImportTest, DatabaseFailuresEndTheImport) {
  ASSERT_EQ(sql("DROP TABLE rooms"), "");
  auto r = import_rooms_from_text(*core_, "https://live.bilibili.com/1", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("rooms"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace plumacast::core
