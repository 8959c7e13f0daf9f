// The harness's commands with real hidden windows: the import's Douyin
// account lookup and the BIGO live check run as the program runs them (the
// real core, dispatcher and database), their pages served under the
// platforms' hosts by a loopback TLS server behind a loopback CONNECT proxy
// that is the proxy setting. The database is read back with sqlite3.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "bigo_room_page.hpp"
#include "gtk_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using store_test::run_program;
using store_test::sqlite3_output;

// Runs the harness as a separate process and judges it by its exit status, its output lines, the
// database and the requests that reached the local servers. The fixture creates the database
// first; the proxy address then has to be saved as a setting, since that is how the harness's
// windows find the local server. One test sends both commands to a single run, the other saves the
// setting in one run and resolves rooms in the next, relying on the data folder they share. Output
// is split into lines because each command or room answers with one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Search results listing `cards`: {profile sec_uid, name, account id}.
std::string results_page(const std::vector<std::array<std::string, 3>>& cards) {
  // The card {SECabc, 张三, abc_123} becomes a link to /user/SECabc?from=search around the name,
  // with the number in a paragraph after it. The strings go in unescaped, so they must hold no
  // HTML characters.
  std::string items;
  for (const auto& [sec, name, id] : cards) {
    items += "<li><a href=\"https://www.douyin.com/user/" + sec + "?from=search\"><p>" + name +
             "</p></a><p>抖音号：" + id + "</p></li>";
  }
  return "<!doctype html><html><head><title>搜索</title></head><body><ul>" + items +
         "</ul></body></html>";
}

// Gives each test its own temporary folder with a database already created in it, plus helpers
// that read that database and build harness input. The harness runs share state only through this
// folder.
class HarnessWindows : public ::testing::Test {
 protected:
  HarnessWindows() : dir_("plumacast-harness-windows") {}
  void SetUp() override {
    // Skipping inside SetUp leaves SetUp and also keeps the test body from running.
    PLUMACAST_REQUIRE_DISPLAY();
    data_ = dir_.path() / "data";
    // The database must exist before a test loads settings from it. A fatal failure here stops the
    // test body as well.
    auto r = store_test::run_program(
        {PLUMACAST_HARNESS, "store-open", db(), (data_ / "recordings").string()}, "");
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }
  std::string db() const { return (data_ / "plumacast.db").string(); }
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db(), q); }

  // The save_settings line that makes `proxy` the proxy setting.
  std::string proxy_setting_line(const std::string& proxy) {
    auto r = store_test::run_program({PLUMACAST_HARNESS, "store-load-settings", db()}, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // Only the first output line is the settings object; without a line end the whole output is
    // taken.
    std::string settings = r.output.substr(0, r.output.find('\n'));
    const std::string blank = "\"proxy\":\"\"";
    const auto at = settings.find(blank);
    EXPECT_NE(at, std::string::npos) << settings;
    // The stored proxy must still be empty for the text to be found. If it is not, the failure is
    // recorded and the settings go back unchanged. The address is put in as it is, so it must need
    // no JSON escaping.
    if (at != std::string::npos) settings.replace(at, blank.size(), "\"proxy\":\"" + proxy + "\"");
    return R"({"cmd":"save_settings","args":{"settings":)" + settings + "}}";
  }

  // The harness with hidden windows that trust `sites` for `hosts`.
  std::vector<std::string> windows_args(const test_support::TlsPlatforms& sites,
                                        const std::vector<std::string>& hosts) {
    // The certificate is named once, then each host gets its own --trust-host pair.
    std::vector<std::string> args = {"--windows", "--trust-cert", sites.ca_file()};
    for (const auto& h : hosts) {
      args.push_back("--trust-host");
      args.push_back(h);
    }
    return args;
  }

  test_support::TempDir dir_;
  std::filesystem::path data_;
};

TEST_F(HarnessWindows, ImportedAccountNumbersAreLookedUpInTheSearchWindow) {
  test_support::TlsPlatforms sites({"www.douyin.com"});
  ASSERT_TRUE(sites.ok());
  // The wrong account comes first, so taking the first card instead of the one with the right
  // number would show up as OTHER in the database.
  sites.answer("www.douyin.com/search//abc_123",
               results_page({{"OTHER", "别人", "someone"}, {"SECabc", "张三", "abc_123"}}), 200,
               "text/html; charset=utf-8");
  sites.answer("www.douyin.com/search//张三_abc", results_page({{"SECzs", "李四", "张三_abc"}}),
               200, "text/html; charset=utf-8");
  // Lists someone else only: the number is never confirmed.
  sites.answer("www.douyin.com/search//nobody_here", results_page({{"OTHER", "别人", "someone"}}),
               200, "text/html; charset=utf-8");
  // These two fill the fourth and fifth lookup; n6_later and n7_later have no page at all, since
  // no search for them is expected.
  for (const std::string id : {"n4_ok", "n5_ok"}) {
    sites.answer("www.douyin.com/search//" + id, results_page({{"SEC_" + id, "主播" + id, id}}),
                 200, "text/html; charset=utf-8");
  }
  test_support::ConnectProxy proxy({"www.douyin.com"}, sites.port());

  std::vector<std::string> args = {PLUMACAST_HARNESS, "commands", "--data", data_.string()};
  for (auto& a : windows_args(sites, {"www.douyin.com"})) args.push_back(std::move(a));
  const std::string import =
      R"({"cmd":"import_rooms","args":{"text":"抖音号：abc_123\n抖音号：张三_abc\n抖音号：nobody_here\n抖音号：n4_ok\n抖音号：n5_ok\n抖音号：n6_later\n抖音号：n7_later","autoRecord":false}})";
  const auto t0 = std::chrono::steady_clock::now();
  // The setting's line comes before the import's, so the lookups already go through the proxy.
  auto r =
      store_test::run_program(args, proxy_setting_line(proxy.address()) + "\n" + import + "\n");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.exit_status, 0) << r.output;
  const auto out = lines_of(r.output);
  ASSERT_EQ(out.size(), 2u) << r.output;
  // Exit status 0 only says that the program ran to its end; whether a command worked is told by
  // its own line.
  EXPECT_TRUE(out[0].starts_with("{\"ok\":")) << out[0];
  ASSERT_TRUE(out[1].starts_with("{\"ok\":")) << out[1];
  // Five lookups per import: the last two numbers wait for the checks.
  EXPECT_NE(out[1].find("\"added\":7"), std::string::npos) << out[1];
  // The three are nobody_here, which was looked up without success, and n6_later and n7_later,
  // which were not looked up. With the four accounts found that makes the seven added.
  EXPECT_NE(out[1].find("\"pending_identity\":3"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find("抖音号 nobody_here：抖音搜索页暂未提供抖音号“nobody_here”"),
            std::string::npos)
      << out[1];

  EXPECT_EQ(sql("SELECT source || '|' || name FROM rooms ORDER BY source;"),
            "douyin://account/?id=n6_later|抖音号 n6_later\n"
            "douyin://account/?id=n7_later|抖音号 n7_later\n"
            "douyin://account/?id=nobody_here|抖音号 nobody_here\n"
            "https://www.douyin.com/user/SEC_n4_ok|主播n4_ok\n"
            "https://www.douyin.com/user/SEC_n5_ok|主播n5_ok\n"
            "https://www.douyin.com/user/SECabc|张三\n"
            "https://www.douyin.com/user/SECzs|李四\n");
  // The id goes into the path percent-encoded as one segment, after the
  // second slash, as encodeURIComponent writes it.
  std::set<std::string> targets;
  // The set keeps one entry for repeated requests, and target is the request as sent, still
  // encoded.
  for (const auto& req : sites.log()) targets.insert(req.target);
  EXPECT_TRUE(targets.count("/search//abc_123?type=user")) << r.output;
  // 张 is E5 BC A0 and 三 is E4 B8 89 in UTF-8; the underscore and the letters stay as they are.
  EXPECT_TRUE(targets.count("/search//%E5%BC%A0%E4%B8%89_abc?type=user"));
  EXPECT_TRUE(targets.count("/search//nobody_here?type=user"));
  std::size_t searches = 0;
  for (const auto& t : targets) searches += t.starts_with("/search/");
  // Five different searches for seven numbers: the limit held, and the last two were not asked
  // for.
  EXPECT_EQ(searches, 5u);
  EXPECT_TRUE(proxy.saw("CONNECT www.douyin.com:443"));
  // The unconfirmed number waited through its 30 readings (about 14.5 s of
  // pauses) before the import answered.
  EXPECT_GE(took, 14s);
}

TEST_F(HarnessWindows, ResolveRunsTheBigoCheckInItsProbeWindow) {
  // The room page comes from the first host and its studio data from the second, so the
  // certificate and the proxy must cover both.
  const std::vector<std::string> hosts = {"www.bigo.tv", "ta.bigo.tv"};
  test_support::TlsPlatforms sites(hosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("www.bigo.tv/12345", bigo_fixture::room_page(false, "12345"), 200,
               "text/html; charset=utf-8");
  sites.route("ta.bigo.tv/official_website/studio/getInternalStudioInfo",
              [](const httplib::Request& req, httplib::Response& res) {
                res.set_header("Access-Control-Allow-Origin", "https://www.bigo.tv");
                // Only the id from the room's address gets data, so a request with a wrong or
                // missing siteId cannot lead to a live result.
                if (req.get_param_value("siteId") != "12345") {
                  res.status = 404;
                  return;
                }
                res.set_content(bigo_fixture::studio_reply("12345", 1), "application/json");
              });
  test_support::ConnectProxy proxy(std::set<std::string>(hosts.begin(), hosts.end()), sites.port());
  // This run needs no windows, it only stores the proxy. The resolve run below gets no input and
  // so must find the setting in the database.
  auto saved = store_test::run_program({PLUMACAST_HARNESS, "commands", "--data", data_.string()},
                                       proxy_setting_line(proxy.address()) + "\n");
  ASSERT_EQ(saved.exit_status, 0) << saved.output;
  ASSERT_TRUE(saved.output.starts_with("{\"ok\":")) << saved.output;

  std::vector<std::string> args = {PLUMACAST_HARNESS, "resolve", "--data", data_.string()};
  for (auto& a : windows_args(sites, hosts)) args.push_back(std::move(a));
  args.push_back(R"({"id":"b1","name":"主播","source":"https://www.bigo.tv/12345"})");
  // This source is no valid room address. It must give an error line of its own while the first
  // room still resolves and the exit status stays 0.
  args.push_back(R"({"id":"b2","name":"主播","source":"https://www.bigo.tv/not-a-room!"})");
  auto r = store_test::run_program(args, "");
  ASSERT_EQ(r.exit_status, 0) << r.output;
  const auto out = lines_of(r.output);
  ASSERT_EQ(out.size(), 2u) << r.output;
  EXPECT_NE(out[0].find("\"live\":true"), std::string::npos) << out[0];
  // The stream address comes from the studio reply for 12345, so finding it here shows that the
  // reply reached the resolver through the window.
  EXPECT_NE(out[0].find("\"stream_url\":\"https://cdn.example.net/live/12345.m3u8\""),
            std::string::npos)
      << out[0];
  EXPECT_NE(out[0].find("\"message\":\"匿名获取 · BIGO已获取直播源\""), std::string::npos)
      << out[0];
  EXPECT_TRUE(out[1].starts_with("{\"error\":")) << out[1];
  // Both hosts end in bigo.tv, so one pattern covers them; a tunnel to another host, such as the
  // stream's cdn.example.net, would fail here.
  for (const auto& line : proxy.log()) {
    EXPECT_NE(line.find("bigo.tv:443"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace plumacast
