// The stream step shared by every module: which lines a live room's record
// may carry.

#include <gtest/gtest.h>

#include "linkscout/streams/stream.hpp"
#include "plumacast/resolve/local_host.hpp"

namespace linkscout {
namespace {

// A live record with a single variant holding the given line lists. flv_url is the separate
// top-level line, empty unless a case sets it.
linkscout::streams::Value live_data(const linkscout::streams::Value& flv,
                                    const linkscout::streams::Value& hls,
                                    std::string flv_url = "") {
  linkscout::streams::Value data = linkscout::streams::Value::object();
  data["is_live"] = true;
  data["flv_url"] = std::move(flv_url);
  data["variants"] = linkscout::streams::Value::array(
      {linkscout::streams::Value{{"quality", "原画"}, {"flv", flv}, {"hls", hls}}});
  return data;
}

// Two outcomes are kept apart: a room whose lines are all local fails with the refusal text, while
// a room with some public line succeeds on what is left.
TEST(StreamStep, LinesOnThisMachineOrAPrivateNetworkNeverReachTheRecord) {
  const std::string refused(plumacast::resolve::net::kLocalStreamRefused);
  struct Case {
    linkscout::streams::Value data;
    std::string flv, m3u8;
    linkscout::streams::Value backups;
    // Empty when a record is expected; otherwise the exact error, and the line fields above are
    // not compared.
    std::string failure;
  };
  const std::vector<Case> cases = {
      // The parser's reading of the host counts, not its spelling.
      {live_data({"http://0x7f.1:8080/a.flv"}, {"http://[::ffff:10.0.0.1]/a.m3u8"}),
       "",
       "",
       {},
       refused},
      {live_data({"rtmp://192.168.1.10/live/x", "http://2130706433/b.flv"},
                 {"https://cam.local/x.m3u8"}),
       "",
       "",
       {},
       refused},
      {live_data(linkscout::streams::Value::array(), linkscout::streams::Value::array(),
                 "//172.16.0.9/a.flv"),
       "",
       "",
       {},
       refused},
      // A public line stays and the local ones are no backups either.
      {live_data({"http://169.254.0.1/a.flv", "https://cdn.example.com/b.flv"},
                 {"http://[fe80::1]/c.m3u8", "https://cdn.example.com/d.m3u8"}),
       "https://cdn.example.com/b.flv", "https://cdn.example.com/d.m3u8",
       linkscout::streams::Value::array(), ""},
      {live_data(
           {"https://cdn.example.com/b.flv", "http://localhost/x.flv", "https://100.64.0.1/f.flv",
            "https://198.18.0.1/g.flv", "https://100.128.0.1/e.flv"},
           linkscout::streams::Value::array(), "http://[::1]/z.flv"),
       "https://cdn.example.com/b.flv", "",
       linkscout::streams::Value::array({"https://100.128.0.1/e.flv"}), ""},
      // A live room with no line at all is still live with none.
      {live_data(linkscout::streams::Value::array(), linkscout::streams::Value::array()), "", "",
       linkscout::streams::Value::array(), ""},
  };
  for (const auto& c : cases) {
    auto record = linkscout::streams::stream_step("huya", c.data, "OD");
    // A refused room gives no record at all, so the loop moves on before anything reads one.
    if (!c.failure.empty()) {
      ASSERT_FALSE(record) << c.data.dump();
      EXPECT_EQ(record.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ((*record)["is_live"], true);
    EXPECT_EQ((*record)["flv_url"], c.flv) << c.data.dump();
    EXPECT_EQ((*record)["m3u8_url"], c.m3u8) << c.data.dump();
    // Compared whole: a local line must not slip in among the backups, and the line chosen as
    // flv_url is not listed again.
    EXPECT_EQ((*record)["backup_urls"], c.backups) << c.data.dump();
  }
  // An offline room's lines are not looked at.
  linkscout::streams::Value offline =
      live_data({"http://127.0.0.1/a.flv"}, linkscout::streams::Value::array());
  offline["is_live"] = false;
  // The only line is loopback, which would fail a live room; success here shows that the live flag
  // is read before the lines.
  auto record = linkscout::streams::stream_step("huya", offline, "OD");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["is_live"], false);
}

}  // namespace
}  // namespace linkscout
