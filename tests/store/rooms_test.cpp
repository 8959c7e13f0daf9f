/*
 * Drives the room functions of the store against a real database: rows go in through add(), are
 * read back or damaged with raw SQL through sql(), and are checked as typed rooms or as a whole
 * dump() taken before and after a call. The URL helpers at the top are handed to the store as the
 * callbacks in kIdentity, so the link rules under test live here and not in the store. Rooms are
 * addressed by the id the store generates, so id_of() has to follow add(). Refused calls and calls
 * on a missing id are judged by an unchanged dump, which also catches writes to other rows or
 * tables.
 */
#include "plumacast/store/rooms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/model/room.hpp"
#include "store_fixture.hpp"

namespace plumacast::store {
namespace {

using store_test::StoreTest;

// Query output ends each row with a newline, so a value that is used as an id or compared bare has
// to lose it first. Leading blanks stay. The emptiness test must come before back(), which is
// undefined on an empty string; an all-blank input simply ends up empty.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The parts keep their spelling except host, which is the lower-cased authority and still holds a
// port or user info if the link had one. The path stops before any query or fragment.
struct Url {
  std::string scheme, authority, host, path;
};

// Just enough of a URL for the link rules below.
std::optional<Url> split_url(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  u.authority = std::string(rest.substr(0, end));
  // A link that ends with its host has no tail. This case needs its own branch because substr()
  // throws when it starts at npos, whereas a length of npos, as used for the authority and the
  // path, just means the rest.
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  auto query = tail.find_first_of("?#");
  u.path = std::string(tail.substr(0, query));
  u.host = u.authority;
  // The cast to unsigned char is required: tolower() is undefined for the negative values a plain
  // char can hold for non-ASCII bytes.
  for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

// Splits an absolute path at its slashes; a path that is empty or does not start with a slash has
// no segments. "/user/abc" gives "user" and "abc".
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 1;
  if (path.empty() || path[0] != '/') return out;
  // The bound is <= so that a trailing slash yields a last, empty segment: for "/user/" the second
  // round starts at i = 6, equal to the size, and adds "". Callers that compare the exact number
  // of segments therefore refuse a profile path with a slash at its end.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Rednote profile links: https, no user info, default port, a site host
// (not a short-link host), path /user/profile/<24 hex digits>.
std::optional<std::string> rednote_user(std::string_view text) {
  auto u = split_url(text);
  if (!u || u->scheme != "https" || u->authority.find('@') != std::string::npos) {
    return std::nullopt;
  }
  std::string host = u->host;
  // An explicit default port is dropped so that it names the same host as no port. A colon still
  // present after that means another port, and the link is refused.
  if (host.ends_with(":443")) host.resize(host.size() - 4);
  if (host.find(':') != std::string::npos) return std::nullopt;
  // The dot in the suffix matters: without it a host such as "notxiaohongshu.com" would count as
  // one of the site's own.
  if (host != "xiaohongshu.com" && !host.ends_with(".xiaohongshu.com")) return std::nullopt;
  auto segs = segments(u->path);
  if (segs.size() != 3 || segs[0] != "user" || segs[1] != "profile" || segs[2].size() != 24) {
    return std::nullopt;
  }
  std::string id = segs[2];
  // Folding the digits to lower case makes "5F0A..." and "5f0a..." one user. identity_key() builds
  // on this, and the test of source changes relies on the two spellings colliding.
  for (auto& c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

// Douyin profile links: /user/<id> or /share/user/<id> on the main or share
// domain, <id> of 1 to 512 id characters.
std::string douyin_account(std::string_view text) {
  // An empty string stands for "no account", both for text that is no URL and for links of another
  // kind. Unlike rednote_user(), the id keeps its case.
  auto u = split_url(text);
  if (!u) return {};
  const std::string& h = u->host;
  bool douyin = h == "douyin.com" || h.ends_with(".douyin.com") || h == "iesdouyin.com" ||
                h.ends_with(".iesdouyin.com");
  if (!douyin || h == "v.douyin.com" || h == "live.douyin.com") return {};
  auto segs = segments(u->path);
  std::string id;
  // At most one of the two forms can match, as the first segment is either "user" or "share".
  // Segments after the id are ignored. If neither matches, id stays empty and the pattern below,
  // which wants at least one character, turns it away.
  if (segs.size() >= 2 && segs[0] == "user") id = segs[1];
  if (segs.size() >= 3 && segs[0] == "share" && segs[1] == "user") id = segs[2];
  // Compiled once and kept, since building a regex is costly next to matching it. The whole id
  // must match, so one foreign character rejects it.
  static const std::regex kId("[A-Za-z0-9._-]{1,512}");
  return std::regex_match(id, kId) ? id : std::string();
}

std::string identity_key(std::string_view source) {
  if (auto user = rednote_user(source)) return "rednote|account|" + *user;
  return "link|" + std::string(source);
}

// Filled by position, so the order of the three functions has to follow the members of
// RoomIdentity. They keep no state between calls, which lets the tests share one constant.
const RoomIdentity kIdentity{rednote_user, douyin_account, identity_key};

class RoomsTest : public StoreTest {
 protected:
  // True means a row was inserted, false that the source was already there. A store error is
  // recorded as a failure and also returns false, so ASSERT_TRUE(add(...)) stops a test in both
  // cases. The fixed quality, format and auto-record arguments are the values the defaults test
  // reads back.
  bool add(std::string_view source, std::string_view platform = "bilibili",
           std::string_view name = "主播") {
    auto added =
        insert_room_if_absent(store(), kIdentity, name, source, platform, "OD", "mp4", true);
    EXPECT_TRUE(added.has_value()) << added.error().message;
    return added.value_or(false);
  }
  // The source is spliced into the SQL unescaped, so it must hold no apostrophe. Sources are
  // unique, hence one id at most comes back.
  std::string id_of(std::string_view source) {
    return trim(sql("SELECT id FROM rooms WHERE source='" + std::string(source) + "';"));
  }
  // The outer result tells a failed read, the inner optional a missing row. Both count as test
  // failures here, and the default room returned then lets the caller go on without reading an
  // empty optional.
  model::Room room(std::string_view id) {
    auto r = get_room(store(), id);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r.has_value() && r->has_value() ? **r : model::Room{};
  }
};

TEST_P(RoomsTest, NewRoomTakesDefaultsAndSourceIsUnique) {
  auto none = list_rooms(store());
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());
  // An unknown id is a successful read with nothing in it, not an error; callers have to check
  // both levels.
  auto missing = get_room(store(), "no-such-id");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(add("https://live.bilibili.com/1", "bilibili", "甲"));
  std::string id = id_of("https://live.bilibili.com/1");
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  model::Room r = room(id);
  EXPECT_EQ(r.name, "甲");
  EXPECT_EQ(r.platform, "bilibili");
  EXPECT_EQ(r.status, "未检测");
  EXPECT_TRUE(r.auto_record);
  EXPECT_EQ(r.quality, "OD");
  EXPECT_EQ(r.record_format, "mp4");
  EXPECT_EQ(r.segment_mode, "inherit");
  EXPECT_EQ(r.watch_days, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.product_tracking_mode, "off");
  EXPECT_EQ(r.watch_start_time, "00:00");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.last_checked_at, "");
  // The time must carry the offset +00:00, not Z, and a fraction has 3, 6 or 9 digits or is left
  // out.
  EXPECT_TRUE(std::regex_match(
      r.created_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << r.created_at;

  std::string before = dump();
  // The same source with another platform and name must neither add a row nor alter the first one;
  // the dump shows both.
  EXPECT_FALSE(add("https://live.bilibili.com/1", "douyin", "乙"));
  EXPECT_EQ(dump(), before);
}

TEST_P(RoomsTest, StableAccountIdFollowsThePlatformWord) {
  struct Case {
    std::string platform, source, expected;
  };
  // The platform word picks the link rule and is compared exactly. "Douyin" with a capital gets no
  // id from a valid douyin link, and neither does a rednote profile stored as "bilibili". That
  // last profile ends in 0f and not 0e, so it shares no identity key with the earlier one.
  const std::vector<Case> cases = {
      {"douyin", "https://www.douyin.com/user/MS4wLjAB-x_y.z?from=tab", "MS4wLjAB-x_y.z"},
      {"douyin", "https://www.iesdouyin.com/share/user/abc123", "abc123"},
      {"douyin", "https://live.douyin.com/123456", ""},
      {"Douyin", "https://www.douyin.com/user/upper-word", ""},
      {"rednote", "https://www.xiaohongshu.com/user/profile/5F0A1B2C3D4E5F6A7B8C9D0E?x=1",
       "5f0a1b2c3d4e5f6a7b8c9d0e"},
      {"rednote", "https://www.xiaohongshu.com/explore/5f0a1b2c3d4e5f6a7b8c9d0e", ""},
      {"bilibili", "https://www.xiaohongshu.com/user/profile/5f0a1b2c3d4e5f6a7b8c9d0f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.source);
    ASSERT_TRUE(add(c.source, c.platform));
    EXPECT_EQ(room(id_of(c.source)).stable_account_id, c.expected);
  }
}

TEST_P(RoomsTest, ListIsNewestFirst) {
  ASSERT_TRUE(add("a"));
  ASSERT_TRUE(add("b"));
  ASSERT_TRUE(add("c"));
  // Rooms added back to back may get equal or nearly equal times, so fixed ones are set. The
  // expected order b, a, c differs from the order of insertion, which would otherwise hide a
  // missing sort.
  sql("UPDATE rooms SET created_at='2024-01-02T00:00:00+00:00' WHERE source='a';"
      "UPDATE rooms SET created_at='2024-01-03T00:00:00+00:00' WHERE source='b';"
      "UPDATE rooms SET created_at='2024-01-01T00:00:00+00:00' WHERE source='c';");
  auto rooms = list_rooms(store());
  ASSERT_TRUE(rooms.has_value()) << rooms.error().message;
  ASSERT_EQ(rooms->size(), 3u);
  EXPECT_EQ((*rooms)[0].source, "b");
  EXPECT_EQ((*rooms)[1].source, "a");
  EXPECT_EQ((*rooms)[2].source, "c");
}

TEST_P(RoomsTest, ReaderToleratesBadListsAndNegativeSeconds) {
  struct Case {
    std::string tags, events, days;
    std::vector<std::string> want_tags, want_events;
    std::vector<std::uint8_t> want_days;
  };
  // One bad element discards the whole list: [1,300] reads as empty because 300 does not fit a
  // byte, and ["live",1] because 1 is no string. Blanks around the array are fine, text after it
  // is not. [0,9,9] comes back as it is, so days are neither limited to 1 to 7 nor stripped of
  // duplicates.
  const std::vector<Case> cases = {
      {"a,b,c", "[\"live\",1]", "[]", {}, {}, {}},
      {" [\"x\",\"中\"] ", "null", "[1,300]", {"x", "中"}, {}, {}},
      {"[\"x\"] tail", "{\"a\":1}", "[1.5]", {}, {}, {}},
      {"[]", "[\"start\"]", "[\"1\"]", {}, {"start"}, {}},
      {"", "[\"fail\"]", "[0,9,9]", {}, {"fail"}, {0, 9, 9}},
      {"[1]", "[]", "[-1]", {}, {}, {}},
  };
  ASSERT_TRUE(add("s"));
  std::string id = id_of("s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags + " | " + c.events + " | " + c.days);
    // Doubles apostrophes, the way an SQL string literal escapes them, so that any case text can
    // be spliced into the update.
    auto quote = [](const std::string& s) {
      std::string out = "'";
      for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
      return out + "'";
    };
    // Numbers of the right storage class but out of range are tolerated too: negative seconds read
    // as 0, and any non-zero flag, here 2 and -1, reads as true.
    sql("UPDATE rooms SET tags=" + quote(c.tags) + ",notification_events=" + quote(c.events) +
        ",watch_days=" + quote(c.days) +
        ",segment_seconds=-5,max_recording_seconds=-1,auto_record=2,"
        "watch_schedule_enabled=-1,duration_limit_reached=0;");
    model::Room r = room(id);
    EXPECT_EQ(r.tags, c.want_tags);
    EXPECT_EQ(r.notification_events, c.want_events);
    EXPECT_EQ(r.watch_days, c.want_days);
    EXPECT_EQ(r.segment_seconds, 0u);
    EXPECT_EQ(r.max_recording_seconds, 0u);
    EXPECT_TRUE(r.auto_record);
    EXPECT_TRUE(r.watch_schedule_enabled);
    EXPECT_FALSE(r.duration_limit_reached);
    // The listing has to accept the same row as the single read, or one odd row would hide all
    // rooms.
    auto listed = list_rooms(store());
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(listed->size(), 1u);
  }
}

TEST_P(RoomsTest, WrongStorageClassFailsTheRead) {
  ASSERT_TRUE(add("good"));
  ASSERT_TRUE(add("bad"));
  std::string bad = id_of("bad");
  // Column affinity lets other writers leave values of another storage
  // class (a blob, a real, text in an integer column, bad UTF-8).
  const std::vector<std::string> updates = {
      "auto_record='yes'", "quality=X'4F44'",          "segment_seconds=1.5",
      "tags=X'5B5D'",      "name=CAST(X'FF' AS TEXT)", "last_checked_at=X''",
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u);
    sql("UPDATE rooms SET " + u + " WHERE source='bad';");
    auto one = get_room(store(), bad);
    EXPECT_FALSE(one.has_value());
    // The other room is intact, yet the listing fails as a whole instead of skipping the bad row.
    auto all = list_rooms(store());
    EXPECT_FALSE(all.has_value());
    // Restores each column the cases touch, so every case breaks exactly one thing. The listing
    // afterwards proves the row is readable again; otherwise a later case could fail for the
    // damage of an earlier one.
    sql("UPDATE rooms SET auto_record=1,quality='OD',segment_seconds=0,tags='[]',name='主播',"
        "last_checked_at='',created_at='2024-01-01T00:00:00+00:00' WHERE source='bad';");
    EXPECT_TRUE(list_rooms(store()).has_value());
  }
}

// The monitor lists into one buffer each second: what it gets must be the
// current rooms exactly, never rows left over from a longer earlier list,
// and an unreadable row leaves no partial list.
TEST_P(RoomsTest, ListingIntoABufferGivesTheCurrentRoomsOnly) {
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(add(s));
  std::vector<model::Room> buffer;
  ASSERT_TRUE(list_rooms_into(store(), buffer));
  ASSERT_EQ(buffer.size(), 3u);
  // Shrinks the table from three rooms to one and renames the survivor, so both surplus entries
  // and stale fields in the reused buffer would show up in the comparison with a fresh list.
  sql("DELETE FROM rooms WHERE source IN ('a','c');");
  sql("UPDATE rooms SET name='改名' WHERE source='b';");
  ASSERT_TRUE(list_rooms_into(store(), buffer));
  auto fresh = list_rooms(store());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(buffer, *fresh);
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer[0].name, "改名");

  ASSERT_TRUE(add("d"));
  // Room b is still readable and the buffer still holds it from the call before. An empty buffer
  // therefore shows that neither the old content nor the rows read before the failure are kept.
  sql("UPDATE rooms SET name=CAST(X'FF' AS TEXT) WHERE source='d';");
  EXPECT_FALSE(list_rooms_into(store(), buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST_P(RoomsTest, AutoModeWords) {
  ASSERT_TRUE(add("s"));
  std::string id = id_of("s");
  // Gives both flags as text such as "0,1", auto_record first. There is no WHERE, so it relies on
  // the test having a single room.
  auto flags = [&] {
    return trim(sql("SELECT auto_record||','||watch_schedule_enabled FROM rooms;"));
  };
  // Both flags start at 1, so "manual" is seen to clear auto_record while leaving the schedule
  // flag alone.
  sql("UPDATE rooms SET auto_record=1,watch_schedule_enabled=1;");
  ASSERT_TRUE(set_room_auto_mode(store(), id, "manual").has_value());
  EXPECT_EQ(flags(), "0,1");
  ASSERT_TRUE(set_room_auto_mode(store(), id, "manual").has_value());  // unchanged still counts
  EXPECT_EQ(flags(), "0,1");
  ASSERT_TRUE(set_room_auto_mode(store(), id, "all").has_value());
  EXPECT_EQ(flags(), "1,0");
  ASSERT_TRUE(set_room_auto_mode(store(), id, "timed").has_value());
  EXPECT_EQ(flags(), "1,1");
  // Only the exact word "manual" switches recording off: with a capital it has the same effect as
  // "all". The state before was "1,1", so the change to "1,0" is visible.
  ASSERT_TRUE(set_room_auto_mode(store(), id, "Manual").has_value());
  EXPECT_EQ(flags(), "1,0");

  // This call reports a missing room, whereas the policy, metadata, status and identity updates
  // tested below succeed on one.
  auto missing = set_room_auto_mode(store(), "nobody", "manual");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "主播不存在");
}

TEST_P(RoomsTest, PolicyWritesItsColumnsOnly) {
  ASSERT_TRUE(add("s"));
  std::string id = id_of("s");
  // Columns that a policy update must leave alone. Their text is compared before and after, so a
  // new policy column belongs in the other query and not in this one.
  std::string untouched_sql =
      "SELECT id,name,source,platform,status,auto_record,quality,record_format,group_name,tags,"
      "duration_limit_reached,avatar_url,created_at,last_checked_at FROM rooms;";
  std::string untouched = sql(untouched_sql);

  RoomPolicy p;
  p.record_dir = "/视频/录制";
  p.segment_mode = "on";
  p.segment_seconds = 1800;
  p.max_duration_mode = "custom";
  // The largest value a signed 64-bit SQLite integer can hold, which must still be accepted; one
  // more is refused further down.
  p.max_recording_seconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  p.notification_mode = "custom";
  p.notification_events = {"live", "完成\"\\"};
  p.template_id = "short";
  p.watch_schedule_enabled = true;
  p.watch_start_time = "08:30";
  p.watch_end_time = "23:00";
  // 255 is the top of the element type; like the reader, the writer does not limit days to a week.
  p.watch_days = {1, 3, 255};
  p.product_tracking_mode = "on";
  ASSERT_TRUE(update_room_policy(store(), id, p).has_value());
  EXPECT_EQ(sql("SELECT record_dir,segment_mode,segment_seconds,max_duration_mode,"
                "max_recording_seconds,notification_mode,notification_events,template_id,"
                "watch_schedule_enabled,watch_start_time,watch_end_time,watch_days,"
                "product_tracking_mode FROM rooms;"),
            "/视频/录制|on|1800|custom|9223372036854775807|custom|[\"live\",\"完成\\\"\\\\\"]|"
            "short|1|08:30|23:00|[1,3,255]|on\n");
  EXPECT_EQ(sql(untouched_sql), untouched);
  model::Room r = room(id);
  EXPECT_EQ(r.notification_events, p.notification_events);
  EXPECT_EQ(r.watch_days, p.watch_days);

  // Policy seconds past the signed range are refused, not clamped.
  std::string before = dump();
  // The first round overflows segment_seconds, the second max_recording_seconds, each by one past
  // the signed maximum. The other fields differ from the stored policy (60 for 1800, a new
  // template), so a partial write would change the dump.
  for (int which = 0; which < 2; ++which) {
    RoomPolicy big = p;
    big.segment_seconds = 60;
    (which == 0 ? big.segment_seconds : big.max_recording_seconds) =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    big.template_id = "changed";
    EXPECT_FALSE(update_room_policy(store(), id, big).has_value());
    EXPECT_EQ(dump(), before);
  }
  EXPECT_TRUE(update_room_policy(store(), "nobody", p).has_value());
  EXPECT_EQ(dump(), before);
}

TEST_P(RoomsTest, NarrowUpdates) {
  ASSERT_TRUE(add("s"));
  ASSERT_TRUE(add("other"));
  std::string id = id_of("s");
  // A copy of the second room's full row, compared at the end of the updates: a statement that
  // lost its WHERE clause would alter it.
  std::string other_before = sql("SELECT * FROM rooms WHERE source='other';");

  ASSERT_TRUE(update_room_metadata(store(), id, "新名字", "组", {"甲", "b"}).has_value());
  EXPECT_EQ(sql("SELECT name,group_name,tags FROM rooms WHERE id='" + id + "';"),
            "新名字|组|[\"甲\",\"b\"]\n");
  ASSERT_TRUE(set_room_status(store(), id, "录制中", "超时").has_value());
  ASSERT_TRUE(set_duration_limit_reached(store(), id, true).has_value());
  EXPECT_EQ(
      sql("SELECT status,last_error,duration_limit_reached FROM rooms WHERE id='" + id + "';"),
      "录制中|超时|1\n");
  ASSERT_TRUE(set_duration_limit_reached(store(), id, false).has_value());
  EXPECT_FALSE(room(id).duration_limit_reached);

  ASSERT_TRUE(touch_room_checked(store(), id).has_value());
  EXPECT_TRUE(std::regex_match(room(id).last_checked_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));

  ASSERT_TRUE(update_room_identity(store(), id, "acct", "https://live/1").has_value());
  std::string identity_sql =
      "SELECT stable_account_id,last_live_page_url FROM rooms WHERE id='" + id + "';";
  EXPECT_EQ(sql(identity_sql), "acct|https://live/1\n");
  // An empty argument means "keep what is stored", for each of the two columns on its own.
  // Starting from acct and live/1, the calls leave both, then change only the address, then only
  // the account, ending at acct2 and live/2.
  ASSERT_TRUE(update_room_identity(store(), id, "", "").has_value());
  EXPECT_EQ(sql(identity_sql), "acct|https://live/1\n");
  ASSERT_TRUE(update_room_identity(store(), id, "", "https://live/2").has_value());
  EXPECT_EQ(sql(identity_sql), "acct|https://live/2\n");
  ASSERT_TRUE(update_room_identity(store(), id, "acct2", "").has_value());
  EXPECT_EQ(sql(identity_sql), "acct2|https://live/2\n");

  EXPECT_EQ(sql("SELECT * FROM rooms WHERE source='other';"), other_before);

  // A missing id succeeds and changes nothing.
  std::string before = dump();
  EXPECT_TRUE(update_room_metadata(store(), "nobody", "x", "y", {}).has_value());
  EXPECT_TRUE(set_room_status(store(), "nobody", "x", "y").has_value());
  EXPECT_TRUE(touch_room_checked(store(), "nobody").has_value());
  EXPECT_TRUE(update_room_identity(store(), "nobody", "x", "y").has_value());
  EXPECT_TRUE(set_duration_limit_reached(store(), "nobody", true).has_value());
  EXPECT_EQ(dump(), before);
}

TEST_P(RoomsTest, DeleteCountsRowsAndKeepsRecordings) {
  ASSERT_TRUE(add("a"));
  ASSERT_TRUE(add("b"));
  ASSERT_TRUE(add("c"));
  std::string a = id_of("a"), b = id_of("b");
  // Ties a recording to room a, so that the deletion below can be shown to leave it in place.
  sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
      "VALUES('r1','" +
      a + "','甲','bilibili','/v/a.mp4','2024-01-01T00:00:00+00:00','完成');");

  auto empty = delete_rooms(store(), {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(*empty, 0u);
  // The result counts rows removed, not ids passed: of four ids one is unknown and one is
  // repeated, which leaves 2.
  auto n = delete_rooms(store(), {a, "nobody", b, a});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(sql("SELECT source FROM rooms;"), "c\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE room_id='" + a + "';"), "1\n");
}

TEST_P(RoomsTest, DeleteIsAllOrNothing) {
  ASSERT_TRUE(add("a"));
  ASSERT_TRUE(add("b"));
  ASSERT_TRUE(add("c"));
  std::string a = id_of("a"), b = id_of("b"), c = id_of("c");

  // A statement in the middle fails.
  fail_on("rooms", "DELETE", "OLD.source='b'");
  // Room a comes before the failing b, so its deletion has already run when the error occurs; the
  // equal dump proves that it was rolled back.
  std::string before = dump();
  auto failed = delete_rooms(store(), {a, b, c});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "forced failure");
  EXPECT_EQ(dump(), before);
  // Lifted before the next part, so that both deletions get through and the failure can come from
  // the commit alone.
  clear_failures();

  // The COMMIT fails: a deferred reference to the second room is only
  // checked there.
  sql("CREATE TABLE guard(room_id TEXT REFERENCES rooms(id) DEFERRABLE INITIALLY DEFERRED);"
      "INSERT INTO guard VALUES('" +
      b + "');");
  // Taken anew because the guard table and its row were added since the first dump.
  before = dump();
  failed = delete_rooms(store(), {a, b});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("FOREIGN KEY"), std::string::npos)
      << failed.error().message;
  EXPECT_EQ(dump(), before);

  // The connection is usable afterwards.
  auto ok = delete_rooms(store(), {a});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, 1u);
}

TEST_P(RoomsTest, SourceChangeRefusesTheSameAccount) {
  const std::string profile = "https://www.xiaohongshu.com/user/profile/5f0a1b2c3d4e5f6a7b8c9d0e";
  ASSERT_TRUE(add(profile, "rednote"));
  ASSERT_TRUE(add("https://live.bilibili.com/1", "bilibili"));
  ASSERT_TRUE(add("https://www.douyin.com/user/abc", "douyin"));
  ASSERT_TRUE(add("https://live.kuaishou.com/u/x", "kuaishou"));
  std::string moving = id_of("https://live.kuaishou.com/u/x");
  std::string rednote = id_of(profile);

  struct Case {
    std::string id, source;
    bool changed;
  };
  // The cases run in order on the same rows, so each starts from what the earlier ones left. The
  // first is refused for an equal source, the next two because their key is that of the stored
  // rednote profile, in upper case or with a query. The repeated case sets a source the room
  // already has. An unknown id also reports true, since nothing conflicts with it.
  const std::vector<Case> cases = {
      {moving, "https://live.bilibili.com/1", false},
      {moving, "https://www.xiaohongshu.com/user/profile/5F0A1B2C3D4E5F6A7B8C9D0E", false},
      {moving, profile + "?xsec=1", false},
      // Another platform's same account behind another address counts as new.
      {moving, "https://www.douyin.com/user/abc?from=share", true},
      // The room's own profile and its own source are no conflict.
      {rednote, profile + "?from=me", true},
      {rednote, profile + "?from=me", true},
      {"nobody", "https://new.example/1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string before = dump();
    auto changed = update_room_source(store(), kIdentity, c.id, c.source, "new-platform");
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(*changed, c.changed);
    // A refusal must not write the new platform either, which the dump would reveal.
    if (!c.changed) {
      EXPECT_EQ(dump(), before);
    }
  }
  EXPECT_EQ(sql("SELECT source,platform FROM rooms WHERE id='" + moving + "';"),
            "https://www.douyin.com/user/abc?from=share|new-platform\n");
  EXPECT_EQ(sql("SELECT source FROM rooms WHERE id='" + rednote + "';"), profile + "?from=me\n");
}

TEST_P(RoomsTest, SourceChangeReportsAnUnreadableRoom) {
  ASSERT_TRUE(add("a"));
  // Makes the only room unreadable. The change has to report that as an error; treating it as "no
  // conflict" could let a duplicate account in. id_of() still works because it selects the id
  // alone.
  sql("UPDATE rooms SET created_at=X'00';");
  auto changed = update_room_source(store(), kIdentity, id_of("a"),
                                    "https://www.xiaohongshu.com/user/profile/"
                                    "5f0a1b2c3d4e5f6a7b8c9d0e",
                                    "rednote");
  EXPECT_FALSE(changed.has_value());
}

// Whatever a name comes from, the row keeps it bounded and without control
// or bidi characters.
TEST_P(RoomsTest, NamesAreCleanedOnEveryWrite) {
  // The text opens with characters that must go, then repeats visible letters, control bytes and a
  // bidi mark until it is far beyond the limit, so cleaning is tested at the start and throughout.
  std::string huge = "\xe2\x80\xae\xe2\x80\x8f\xe2\x81\xa6";
  while (huge.size() < 136'009) huge += "长名\x01\x1b[31m\xe2\x80\xae";
  // The multi-byte marks are searched as byte sequences, the control characters byte by byte. The
  // cast to unsigned char keeps the bytes of Chinese letters, negative in a signed char, from
  // passing as values below 0x20.
  const auto clean = [](const std::string& name) {
    return name.find("\xe2\x80\xae") == std::string::npos &&
           name.find("\xe2\x80\x8f") == std::string::npos &&
           name.find("\xe2\x81\xa6") == std::string::npos &&
           std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }) &&
           base::text::char_count(name) <= model::kRoomNameChars;
  };
  ASSERT_TRUE(add("s1", "bilibili", huge));
  const std::string id = id_of("s1");
  EXPECT_TRUE(clean(room(id).name)) << room(id).name.size();
  // Exactly the limit, counted in characters and not bytes, shows that the name is cut after
  // cleaning: cutting first would leave fewer, since a third of each repeated piece is removed.
  EXPECT_EQ(base::text::char_count(room(id).name), model::kRoomNameChars);

  ASSERT_TRUE(update_room_metadata(store(), id, huge, "", {}).has_value());
  EXPECT_TRUE(clean(room(id).name)) << room(id).name.size();

  // The platform's name replaces a name that is still the source.
  ASSERT_TRUE(add("s2", "bilibili", "s2"));
  const std::string id2 = id_of("s2");
  ASSERT_TRUE(update_room_platform_name(store(), id2, "douyin", huge).has_value());
  EXPECT_TRUE(clean(room(id2).name)) << room(id2).name.size();
  // Just the control bytes and marks vanish. The printable "[31m" behind the escape byte stays as
  // ordinary text, so two cleaned pieces follow each other directly.
  EXPECT_TRUE(room(id2).name.starts_with("长名[31m长名")) << room(id2).name;
}

// The TEST_P bodies above run only once the suite is instantiated with its parameters, which this
// does.
PLUMACAST_STORE_SHAPES(RoomsTest);

}  // namespace
}  // namespace plumacast::store
