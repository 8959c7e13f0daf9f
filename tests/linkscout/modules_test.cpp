// The platform modules on their fixtures, through the test build of the
// program: what plumacast would read from a real run.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../support/loopback.hpp"
#include "../support/tinyproxy.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

const std::vector<std::string> kHosts = {"www.huya.com", "www.douyu.com"};
const std::vector<std::string> kRecordKeys = {
    "platform",        "anchor_name", "is_live",    "title",       "quality",
    "flv_url",         "m3u8_url",    "record_url", "backup_urls", "live_url",
    "live_session_id", "account_id",  "avatar",     "avatar_url"};

constexpr const char* kHuyaRoom = "www.huya.com/5783";
const std::string kHuyaAddress = "https://www.huya.com/5783";

// What Huya's CDN checks of an FLV line: the wsSecret over the anti-code's
// fm prefix, the viewer's u (its uid rotated 8 bits), the stream name, the
// md5 of seqid (uid + sdk_sid), ctype and t, and the anti-code's wsTime.
void expect_signed_line(const std::string& line, const std::string& base,
                        const std::string& ws_time, const std::string& ratio) {
  SCOPED_TRACE(line);
  const std::string name = "1346609715-1346609715-5783";
  ASSERT_TRUE(line.starts_with(base + "/" + name + ".flv?"));
  auto parsed = plumacast::resolve::url::Url::parse(line);
  ASSERT_TRUE(parsed);
  std::map<std::string, std::string> q;
  for (const auto& [k, v] : parsed->query_pairs()) q[k] = v;
  EXPECT_EQ(q["wsTime"], ws_time);
  EXPECT_EQ(q["ctype"], "huya_live");
  EXPECT_EQ(q["fs"], "bgct");
  EXPECT_EQ(q["ratio"], ratio);
  EXPECT_EQ(q["t"], "100");
  EXPECT_EQ(q["ver"], "1");
  EXPECT_EQ(q["sv"], "2401090219");
  EXPECT_EQ(q["codec"], "264");
  const std::uint32_t u = static_cast<std::uint32_t>(std::stoull(q["u"]));
  const std::uint32_t uid = (u >> 8) | (u << 24);
  EXPECT_GE(uid, 12340000u);
  EXPECT_LE(uid, 12349999u);
  EXPECT_EQ(std::stoll(q["seqid"]), std::stoll(q["sdk_sid"]) + uid);
  const std::string hash = plumacast::resolve::text::md5_hex(q["seqid"] + "|huya_live|100");
  EXPECT_EQ(q["wsSecret"], plumacast::resolve::text::md5_hex("DWq8BcJ3h6DJt6TY_" + q["u"] + "_" +
                                                             name + "_" + hash + "_" + ws_time));
}

TEST(Huya, LiveRoomSignsEachLineForEachQuality) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string quality, label, ratio;
  };
  const std::vector<Case> cases = {{"OD", "原画", "0"},    {" uhd ", "蓝光8M", "8000"},
                                   {"HD", "超清", "2000"}, {"sd", "超清", "2000"},
                                   {"LD", "超清", "2000"}, {"best", "原画", "0"}};
  // The page's stream as JSON and as base64 text.
  for (const std::string page : {"huya/live.html", "huya/live_base64.html"}) {
    p.answer(kHuyaRoom, linkscout::testing::fixture(page), 200, "text/html");
    for (const auto& c : cases) {
      SCOPED_TRACE(page + " " + c.quality);
      const auto r = linkscout::testing::run_program(p, {"huya", kHuyaAddress, c.quality, "1"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(keys(r.doc), kRecordKeys);
      EXPECT_EQ(r.doc["platform"], "huya");
      EXPECT_EQ(r.doc["is_live"], true);
      EXPECT_EQ(r.doc["anchor_name"], "虎牙小仙😀");
      EXPECT_EQ(r.doc["title"], "今晚一起上分");
      EXPECT_EQ(r.doc["quality"], c.label);
      expect_signed_line(r.doc["flv_url"], "http://al.flv.huya.com/src", "6750a1b2", c.ratio);
      EXPECT_EQ(r.doc["m3u8_url"], "");
      EXPECT_EQ(r.doc["record_url"], r.doc["flv_url"]);
      // Only this quality's other lines; the ftp line is none.
      ASSERT_EQ(r.doc["backup_urls"].size(), 1u);
      expect_signed_line(r.doc["backup_urls"][0], "https://tx.flv.huya.com/src", "6750a1b3",
                         c.ratio);
      EXPECT_EQ(r.doc["live_url"], kHuyaAddress);
      EXPECT_EQ(r.doc["live_session_id"], "huya:7312345678901234567");
      linkscout::testing::expect_program_keeps(r, "huya");
      EXPECT_EQ(r.doc["account_id"], "1346609715");
      EXPECT_EQ(r.doc["avatar"], "https://huyaimg.msstatic.com/avatar/1346609715.jpg");
    }
  }
  const auto log = p.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/5783");
  // Each line gets its own viewer and time.
  const auto a = linkscout::testing::run_program(p, {"huya", kHuyaAddress, "OD", "1"});
  EXPECT_NE(a.doc["flv_url"], run_program(p, {"huya", kHuyaAddress, "OD", "1"}).doc["flv_url"]);
}

TEST(Huya, OfflinePagesAndUnreadableOnes) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string body;
    int status_code;
    int exit;
    std::string message;  // empty: the offline document
    std::string anchor;
  };
  std::string cut = linkscout::testing::fixture("huya/live.html");
  cut = cut.substr(0, cut.find("\"gameStreamInfoList\""));
  std::string bad_base64 = linkscout::testing::fixture("huya/live_base64.html");
  bad_base64.insert(bad_base64.find("\"stream\": \"") + 11, "*");
  const std::vector<Case> cases = {
      {linkscout::testing::fixture("huya/offline.html"), 200, 0, "", "休息中的主播"},
      {linkscout::testing::fixture("huya/no_stream.html"), 200, 0, "", ""},
      {cut, 200, 1, "平台返回的数据无法识别", ""},
      {bad_base64, 200, 1, "平台返回的数据无法识别", ""},
      {"<html>请完成验证 captcha</html>", 200, 1, "平台要求安全验证", ""},
      {"<html>虎牙直播</html>", 200, 1, "平台返回的数据无法识别", ""},
      {"{}", 403, 1, "平台拒绝访问（HTTP 403）", ""},
      {"{}", 429, 1, "平台请求过于频繁（HTTP 429）", ""},
      {"{}", 502, 1, "平台请求失败（HTTP 502）", ""},
  };
  for (const auto& c : cases) {
    p.answer(kHuyaRoom, c.body, c.status_code, "text/html");
    const auto r = linkscout::testing::run_program(p, {"huya", kHuyaAddress, "OD", "1"});
    EXPECT_EQ(r.status, c.exit) << c.body;
    EXPECT_EQ(r.err, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.doc["is_live"], false);
      EXPECT_EQ(r.doc["flv_url"], "");
      EXPECT_EQ(r.doc["backup_urls"], Value::array());
      EXPECT_EQ(r.doc["anchor_name"], c.anchor);
    } else {
      EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"" + c.message + "\"}\n") << c.body;
    }
  }
}

TEST(Huya, ClosedPortIsAConnectionFailure) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const int closed = plumacast::test_support::free_loopback_port();
  plumacast::os::Command command(LINKSCOUT_TEST_BUILD);
  const auto r = linkscout::testing::run_program(
      p, {"huya", kHuyaAddress},
      {{"LINKSCOUT_TEST_CONNECT_TO", "www.huya.com:443:127.0.0.1:" + std::to_string(closed)}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.doc["message"].get<std::string>().starts_with("网络连接失败：")) << r.out;
}

TEST(Huya, RequestsGoThroughTheProxyAndItsPasswordNeverShows) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer(kHuyaRoom, linkscout::testing::fixture("huya/live.html"), 200, "text/html");
  plumacast::test_support::Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  const auto r = linkscout::testing::run_program(p, {"huya", kHuyaAddress},
                                                 {{"HTTPS_PROXY", "http://" + proxy.address()}});
  EXPECT_EQ(r.status, 0) << r.out;
  // With the host mapping, the tunnel names the loopback server.
  EXPECT_NE(proxy.log().find("127.0.0.1:" + std::to_string(p.port())), std::string::npos)
      << proxy.log();

  const int closed = plumacast::test_support::free_loopback_port();
  const std::string secret_proxy = "http://user:secret@127.0.0.1:" + std::to_string(closed);
  const auto bad = linkscout::testing::run_program(
      p, {"huya", kHuyaAddress}, {{"HTTPS_PROXY", secret_proxy}, {"https_proxy", secret_proxy}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.doc["message"].get<std::string>().starts_with("网络连接失败：")) << bad.out;
  EXPECT_EQ(bad.out.find("secret"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.err, "");
}

// Douyu's play service: the signing values are issued for the device id,
// and a play call counts only with those values' enc_data and the auth the
// page computes from them (md5 rounds over rand_str and key, then the room
// and time unless the values are special). The answer depends on the rate.
void serve_douyu(plumacast::test_support::TlsPlatforms& p, bool special) {
  std::string issued = linkscout::testing::fixture("douyu/encryption.json");
  if (special) issued.replace(issued.find("\"is_special\": 0"), 15, "\"is_special\": 1");
  const std::string did = "10000000000000000000000000001501";
  p.route("www.douyu.com/wgapi/livenc/liveweb/websec/getEncryption",
          [issued, did](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_param_value("did") == did
                                ? issued
                                : R"({"error": -1, "msg": "参数错误", "data": null})",
                            "application/json");
          });
  p.route("www.douyu.com/lapi/live/getH5PlayV1/9999", [special, did](const httplib::Request& req,
                                                                     httplib::Response& res) {
    const std::string tt = req.get_param_value("tt");
    std::string f = "9a7b1c0d2e3f4a5b";
    for (int i = 0; i < 3; ++i) f = plumacast::resolve::text::md5_hex(f + "b2c1f8a4e6d30a57");
    const std::string auth =
        plumacast::resolve::text::md5_hex(f + "b2c1f8a4e6d30a57" + (special ? "" : "9999" + tt));
    const std::string rate = req.get_param_value("rate");
    const bool signed_ok = req.method == "POST" &&
                           req.get_param_value("enc_data") == "KwQmFD8+Lg0VHx0zBgQ=" &&
                           req.get_param_value("did") == did && !tt.empty() &&
                           tt.find_first_not_of("0123456789") == std::string::npos &&
                           req.get_param_value("auth") == auth;
    if (!signed_ok || (rate != "0" && rate != "2" && rate != "3")) {
      res.set_content(R"({"error": -15, "msg": "鉴权失败", "data": ""})", "application/json");
      return;
    }
    res.set_content(linkscout::testing::fixture(rate == "0"   ? "douyu/play_source.json"
                                                : rate == "2" ? "douyu/play_rate2.json"
                                                              : "douyu/play_rate3.json"),
                    "application/json");
  });
}

TEST(Douyu, LiveRoomSignsEachPlayCallAndOfflineIsTheRoomsWord) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer("www.douyu.com/betard/9999", linkscout::testing::fixture("douyu/betard_live.json"));
  // The source first, then the rates by bit rate, whatever the list's order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OD", "https://hw-tct.douyucdn.cn/live/9999rOriginal.flv?wsAuth=od"},
      {"UHD", "https://hw-tct.douyucdn.cn/live/9999r_2000.flv?wsAuth=uhd"},
      {"HD", "https://hw-tct.douyucdn.cn/live/9999r_900.flv?wsAuth=hd"},
      {"LD", "https://hw-tct.douyucdn.cn/live/9999r_900.flv?wsAuth=hd"}};
  for (const bool special : {false, true}) {
    serve_douyu(p, special);
    for (const auto& [quality, flv] : cases) {
      const auto r =
          linkscout::testing::run_program(p, {"douyu", "https://www.douyu.com/9999", quality, "1"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(keys(r.doc), kRecordKeys);
      EXPECT_EQ(r.doc["flv_url"], flv) << quality << " special " << special;
      EXPECT_EQ(r.doc["anchor_name"], "斗鱼阿伟");
      EXPECT_EQ(r.doc["live_session_id"], "douyu:9999:1765790000");
      linkscout::testing::expect_program_keeps(r, "douyu");
      EXPECT_EQ(r.doc["avatar"], "https://apic.douyucdn.cn/upload/avatar/big.jpg");
    }
  }
  bool posted = false;
  for (const auto& req : p.log()) {
    if (req.path == "/lapi/live/getH5PlayV1/9999") {
      posted = true;
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
  EXPECT_TRUE(posted);
  // A refused signing answer or play call is no stream data.
  p.answer("www.douyu.com/wgapi/livenc/liveweb/websec/getEncryption",
           R"({"error": -1, "msg": "参数错误", "data": null})");
  const auto refused = linkscout::testing::run_program(p, {"douyu", "https://www.douyu.com/9999"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.doc["message"], "平台返回的数据无法识别");

  p.answer("www.douyu.com/betard/9999", linkscout::testing::fixture("douyu/betard_offline.json"));
  const auto off = linkscout::testing::run_program(p, {"douyu", "https://www.douyu.com/9999"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");

  p.answer("www.douyu.com/betard/9999", linkscout::testing::fixture("douyu/betard_unknown.json"));
  const auto unknown = linkscout::testing::run_program(p, {"douyu", "https://www.douyu.com/9999"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.doc["message"], "直播间不存在");
}

TEST(Douyu, AliasAndTopicAddressesSignTheRoomsNumber) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  serve_douyu(p, false);
  // The room record of an alias names the room's number, which the play
  // service signs and serves; a topic page sets it in its script.
  p.answer("www.douyu.com/betard/9999", fixture("douyu/betard_live.json"));
  p.answer("www.douyu.com/betard/pigff", fixture("douyu/betard_live.json"));
  p.answer("www.douyu.com/t/lpl", fixture("douyu/topic.html"), 200, "text/html");
  for (const std::string address : {"https://www.douyu.com/pigff", "https://www.douyu.com/t/lpl",
                                    "https://www.douyu.com/topic/ydxc?rid=9999"}) {
    const std::size_t before = p.log().size();
    const auto r = run_program(p, {"douyu", address, "OD", "1"});
    ASSERT_EQ(r.status, 0) << address << r.out;
    EXPECT_EQ(r.doc["flv_url"], "https://hw-tct.douyucdn.cn/live/9999rOriginal.flv?wsAuth=od")
        << address;
    EXPECT_EQ(r.doc["live_session_id"], "douyu:9999:1765790000") << address;
    linkscout::testing::expect_program_keeps(r, "douyu");
    const auto log = p.log();
    for (std::size_t i = before; i < log.size(); ++i) {
      if (log[i].method == "POST") {
        EXPECT_EQ(log[i].path, "/lapi/live/getH5PlayV1/9999") << address;
      }
    }
  }
  // A record without the number, and topic pages that name no room.
  std::string numberless = fixture("douyu/betard_live.json");
  const std::string number = "\"room_id\": 9999";
  numberless.replace(numberless.find(number), number.size(), "\"room_id\": \"pigff\"");
  std::string unnamed = fixture("douyu/topic.html");
  unnamed.replace(unnamed.find("$ROOM.room_id"), 13, "$ROOM.owner_id");
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"betard/pigff", numberless, "https://www.douyu.com/pigff", "平台返回的数据无法识别"},
      {"t/lpl", unnamed, "https://www.douyu.com/t/lpl", "平台返回的数据无法识别"},
      {"t/lpl", "<html>请完成验证 captcha</html>", "https://www.douyu.com/t/lpl",
       "平台要求安全验证"}};
  for (const auto& [path, body, address, message] : cases) {
    p.answer("www.douyu.com/" + path, body, 200, "text/html");
    const auto r = run_program(p, {"douyu", address});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.doc["message"], message) << path;
  }
}

TEST(ShippedProgram, SitsBesidePlumacastWithoutTheTestHooks) {
  const std::filesystem::path shipped(LINKSCOUT_SHIPPED);
  EXPECT_EQ(shipped.parent_path().filename(), "bin");
  std::ifstream in(shipped, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  ASSERT_GT(s.str().size(), 0u);
  EXPECT_EQ(s.str().find("LINKSCOUT_TEST"), std::string::npos);
}

}  // namespace
}  // namespace linkscout
