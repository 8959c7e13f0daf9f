// Stream resolution end to end: plumacast_harness resolves rooms through the
// core's resolve permits with the linkscout stand-in as its helper.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../resolve/standin.hpp"
#include "../store/store_fixture.hpp"
#include "../support/stream_source.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::store_test {
namespace {

class ResolveCommand : public ::testing::Test {
 protected:
  std::vector<std::string> resolve(const std::vector<std::string>& rooms,
                                   const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {PLUMACAST_HARNESS, "resolve",
                                     "--data",          (dir_.path() / data_).string(),
                                     "--helpers",       helper_.dir().string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), rooms.begin(), rooms.end());
    auto r = run_program(args, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  std::string data_ = "data";
  test_support::LinkscoutStandIn helper_;
};

// A pasted stream address is live only once it answers: the one a local
// source serves is live as pasted, the ones nothing listens on are not live
// and say why. The address rules still come before any connection.
TEST_F(ResolveCommand, DirectStreamsAndTheGate) {
  const std::filesystem::path flv = dir_.path() / "live.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 10));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
  base::json::Value served = base::json::Value::object();
  served["source"] = source.url();
  served["name"] = "R";

  auto lines = resolve({served.dump(), R"({"source":"https://127.0.0.1:1/a.flv","name":"R"})",
                        R"({"source":"file:///x.mp4"})", R"({"source":"RTMP://127.0.0.1/live/x"})",
                        R"({"source":"no link"})"});
  ASSERT_EQ(lines.size(), 5u);
  std::vector<base::json::Value> answers;
  for (const auto& line : lines) {
    auto parsed = base::json::parse(line);
    ASSERT_TRUE(parsed) << line;
    answers.push_back(std::move(*parsed));
  }

  const auto& live = answers[0];
  EXPECT_EQ(live.value("live", false), true) << lines[0];
  EXPECT_EQ(live.value("platform", ""), "direct") << lines[0];
  EXPECT_EQ(live.value("stream_url", ""), source.url()) << lines[0];
  EXPECT_EQ(live.value("room_name", ""), "R") << lines[0];
  EXPECT_EQ(live.value("message", ""), "直接直播流") << lines[0];
  EXPECT_FALSE(source.requests().empty()) << "the live answer comes from a connection";

  // Nothing listens on port 1, nor on RTMP's own port 1935: both are
  // refused, and neither names an address to record.
  for (std::size_t i : {1u, 3u}) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(answers[i].value("live", true), false);
    EXPECT_EQ(answers[i].value("platform", ""), "direct");
    EXPECT_EQ(answers[i].value("stream_url", "?"), "");
    EXPECT_EQ(answers[i].value("message", ""), "无法连接直播源：连接被拒绝");
    EXPECT_EQ(answers[i].value("needs_verification", true), false);
  }

  EXPECT_EQ(lines[2],
            R"({"error":"直播源地址协议不受支持：仅支持 http、https、rtmp、rtmps 和 rtsp"})");
  EXPECT_EQ(
      lines[4],
      R"({"error":"无法识别该地址，请检查直播间链接；也可添加 FLV、M3U8、RTMP 或 RTSP 地址"})");
}

TEST_F(ResolveCommand, NeverMoreThanThreeHelpersAtOnce) {
  helper_.sleep_seconds(2);
  helper_.out("{\"is_live\": false, \"message\": \"未开播\"}\n");
  std::vector<std::string> rooms;
  for (int i = 0; i < 5; ++i) {
    rooms.push_back(R"({"source":"https://www.douyu.com/)" + std::to_string(i) + R"(","name":"R)" +
                    std::to_string(i) + R"("})");
  }
  auto lines = resolve(rooms);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_NE(line.find(R"("message":"未开播")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("room_name":"R4")"), std::string::npos) << "lines keep room order";
  int running = 0, most = 0;
  const auto log = helper_.log();
  ASSERT_EQ(log.size(), 10u);
  for (const auto& entry : log) {
    running += entry.starts_with("start ") ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 3);
}

TEST_F(ResolveCommand, KuaishouCheckWritesItsFetchStatusRow) {
  // A Kuaishou link that is no room fails inside the check, with no request.
  auto lines = resolve(
      {R"({"id":"k1","source":"https://www.kuaishou.com/short-video/3x?token=abc","name":"K"})"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("该快手地址不是可监控的直播间"), std::string::npos) << lines[0];
  auto rows = run_sqlite3(dir_.path() / "data" / "plumacast.db",
                          "SELECT level, room_id, message FROM event_logs WHERE event = "
                          "'kuaishou_fetch';");
  ASSERT_EQ(rows.exit_status, 0) << rows.output;
  EXPECT_EQ(rows.output.find("warning|k1|匿名获取 · 该快手地址不是可监控的直播间"), 0u)
      << rows.output;
  EXPECT_EQ(rows.output.find("token=abc"), std::string::npos) << rows.output;
}

TEST_F(ResolveCommand, SequentialTaobaoRoomsShareTheGate) {
  const std::string network = "淘宝取源请求超时或连接失败，将稍后重试（TB_NETWORK）";
  helper_.err("connection refused\n");
  helper_.exit_code(1);
  const std::vector<std::string> rooms = {
      R"({"id":"t1","source":"https://tbzb.taobao.com/live?liveId=12"})",
      R"({"id":"t2","source":"https://tbzb.taobao.com/live?liveId=13"})"};
  // The failure's 15 s back-off holds the next room, which starts no helper;
  // the wait it names is what is left of it after the gap.
  const auto seconds_left = [&](const std::string& line) {
    const std::string head = R"({"error":")" + network + "；约 ";
    if (!line.starts_with(head)) return -1;
    const std::string tail = " 秒后可再次检测，请勿连续点击\"}";
    if (!line.ends_with(tail)) return -1;
    return std::stoi(line.substr(head.size(), line.size() - head.size() - tail.size()));
  };
  auto lines = resolve(rooms, {"--sequential"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"error":")" + network + R"("})");
  EXPECT_GE(seconds_left(lines[1]), 14) << lines[1];
  EXPECT_LE(seconds_left(lines[1]), 15) << lines[1];
  EXPECT_EQ(helper_.calls().size(), 1u);

  helper_.clear();
  helper_.err("connection refused\n");
  helper_.exit_code(1);
  data_ = "fresh";  // a new process's gate, with no back-off yet
  const std::size_t before = helper_.calls().size();
  lines = resolve(rooms, {"--sequential", "--gap-ms", "5000"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"error":")" + network + R"("})");
  EXPECT_GE(seconds_left(lines[1]), 1) << lines[1];
  EXPECT_LE(seconds_left(lines[1]), 10) << lines[1];
  EXPECT_EQ(helper_.calls().size(), before + 1);
}

TEST_F(ResolveCommand, HelperStreamsOnLocalHostsAreRefused) {
  // Huya goes straight to the helper; Taobao anonymously through it too.
  struct Case {
    std::string doc;
    std::string want;  // a piece of the answer line
  };
  const std::string refused = R"("live":false,)";
  const std::vector<Case> cases = {
      {R"({"is_live": true, "flv_url": "http://0x7f.1:8080/a.flv", "m3u8_url": "",
           "record_url": "http://0x7f.1:8080/a.flv", "backup_urls": ["http://[::ffff:10.0.0.1]/b.m3u8"]})",
       refused},
      {R"({"is_live": true, "flv_url": "rtmp://192.168.1.10/live/x",
           "backup_urls": ["https://printer.local/a.flv", "http://172.20.0.1/a.m3u8"]})",
       refused},
      // A public line stays, the local ones never become backups.
      {R"({"is_live": true, "flv_url": "https://cdn.example.com/a.flv",
           "backup_urls": ["http://169.254.1.1/b.flv", "http://[fe80::1]/c.m3u8",
                           "https://cdn.example.com/d.m3u8"]})",
       R"("stream_url":"https://cdn.example.com/a.flv","live_page_url":"","live_session_id":"","canonical_source":"","backup_urls":["https://cdn.example.com/d.m3u8"])"},
  };
  int run = 0;
  for (const std::string room : {R"({"source":"https://www.huya.com/5783","name":"H"})",
                                 R"({"source":"https://tbzb.taobao.com/live?liveId=12"})"}) {
    for (const auto& c : cases) {
      helper_.clear();
      helper_.out(c.doc + "\n");
      data_ = "data-" + std::to_string(++run);  // no Taobao gap left by the run before
      auto lines = resolve({room});
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.want), std::string::npos) << room << "\n" << lines[0];
      if (c.want == refused) {
        EXPECT_NE(lines[0].find(R"("stream_url":"")"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("直播源地址指向本机或局域网，已拒绝使用"), std::string::npos)
            << room << "\n"
            << lines[0];
      }
    }
  }
}

}  // namespace
}  // namespace plumacast::store_test
