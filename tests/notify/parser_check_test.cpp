// The helper-update check against a loopback TLS server answering for a
// test update host: address rules, manifest rules, version comparison and
// what a completed check keeps.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "notify_fixture.hpp"
#include "plumacast/notify/parser_update.hpp"
#include "plumacast/resolve/host_lookup.hpp"

namespace plumacast::notify_test {
namespace {

TEST(ParserVersion, ComparesFourNumbers) {
  using V = std::array<std::uint64_t, 4>;
  EXPECT_EQ(notify::parse_version("V4.0.10"), (V{4, 0, 10, 0}));
  // Leading v's are dropped and the rest is split at the dots: "4" gives 4, "10-beta" gives its
  // leading 10, "rc1" starts with no digit and gives 0, "7" gives 7, and the fifth part, "9", is
  // ignored.
  EXPECT_EQ(notify::parse_version("vv4.10-beta.rc1.7.9"), (V{4, 10, 0, 7}));
  EXPECT_EQ(notify::parse_version(""), (V{0, 0, 0, 0}));
  // A part too large for 64 bits counts as 0; it neither wraps nor sticks at the maximum.
  EXPECT_EQ(notify::parse_version("1.99999999999999999999999"), (V{1, 0, 0, 0}));
  // Parts are compared as numbers from the left, so the second part decides here: 1 beats 0, and
  // the 10 in third place no longer matters.
  EXPECT_GT(notify::parse_version("4.1"), notify::parse_version("4.0.10"));
  EXPECT_GT(notify::parse_version("4.0.10.1"), notify::parse_version("4.0.10"));
  EXPECT_EQ(notify::parse_version("v4.0.10"), notify::parse_version("4.0.10.0"));
}

class ParserCheckTest : public NotifyTest {
 protected:
  // Bad addresses must be storable here, because the cases expect the refusal from
  // validate_parser_source and not from the write.
  void manifest_url(std::string address) {
    settings([&](model::Settings& s) { s.parser_manifest_url = address; });
  }
};

TEST_F(ParserCheckTest, SourceAndManifestRules) {
  // Upper-case digits, so the accepted case also shows that the digest may be written in capitals.
  // The case that swaps the last digit for a "g" keeps the length at 64, which leaves the
  // non-hexadecimal character as the reason for refusal.
  const std::string sha(64, 'A');
  struct Case {
    std::string address;
    std::string manifest;  // served at updates.plumacast.test/m.json
    std::string error;     // empty: accepted
  } cases[] = {
      {"", "", "解析器更新源地址无效"},
      {"http://updates.plumacast.test/m.json", "", "解析器更新源必须使用 HTTPS"},
      {"https://LOCALHOST/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://127.0.0.1/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://127.1.2.3/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://a.localhost/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[::1]/m.json", "", "解析器更新源不能指向本机地址"},
      // This machine and its network in their IPv4-mapped IPv6 forms.
      {"https://[::ffff:127.0.0.1]/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[::FFFF:7f00:1]:8443/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[0:0:0:0:0:ffff:127.0.0.1]/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[::ffff:0.0.0.0]/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[::ffff:192.168.1.10]/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://0x7f.1/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[::127.0.0.1]/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://[64:ff9b::7f00:1]/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://017700000001/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://10.0.0.8/m.json", "", "解析器更新源不能指向本机地址"},
      {"https://updates.plumacast.test/missing.json", "", "网络请求失败：HTTP 404"},
      {"https://updates.plumacast.test/m.json", "not json", "解析器更新清单格式无效"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"4.1","url":"https://updates.plumacast.test/l"})", "解析器更新清单格式无效"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"4.1","url":"nope","sha256":")" + sha + "\"}", "解析器下载地址无效"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"4.1","url":"http://updates.plumacast.test/l","sha256":")" + sha + "\"}",
       "解析器下载地址必须使用 HTTPS"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"4.1","url":"https://x.updates.plumacast.test/l","sha256":")" + sha + "\"}",
       "解析器下载地址必须与更新清单使用同一域名"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"  ","url":"https://updates.plumacast.test/l","sha256":")" + sha + "\"}",
       "解析器更新清单格式无效"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"4.1","url":"https://updates.plumacast.test/l","sha256":")" + sha.substr(1) +
           "g\"}",
       "解析器更新清单格式无效"},
      {"https://updates.plumacast.test/m.json",
       R"({"version":"4.1","url":"https://updates.plumacast.test:8443/l","sha256":")" + sha + "\"}",
       ""},
  };
  for (const auto& c : cases) {
    // Registered anew each round so that a reply from the case before cannot answer this one.
    // Nothing is registered for missing.json, which is how that case gets its 404.
    server_.answer("updates.plumacast.test/m.json", c.manifest);
    manifest_url(c.address);
    auto r = notify::validate_parser_source(*core_);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.address << " " << c.manifest << ": " << (r ? "" : r.error().message);
    } else {
      // ASSERT, because an error can be read only from a failed result; a bad source that gets
      // accepted ends the test here.
      ASSERT_FALSE(r) << c.address << " " << c.manifest;
      EXPECT_EQ(r.error().message, c.error) << c.address << " " << c.manifest;
    }
  }
}

// An update host is judged by what it resolves to (here by a hosts file):
// one address on this machine or its network is enough to refuse it.
TEST_F(ParserCheckTest, AHostNameCountsByItsAddresses) {
  const auto hosts = std::filesystem::path(::testing::TempDir()) / "parser-check-hosts";
  std::ofstream(hosts) << "203.0.113.1 updates.plumacast.test\n"
                          "127.0.0.1 vm.plumacast.test\n"
                          "10.0.0.2 nas.plumacast.test\n"
                          "203.0.113.2 dual.plumacast.test\n"
                          "fe80::3 dual.plumacast.test\n";
  // The lookup is swapped for the whole process, not for this core, so it has to be put back at
  // the end of the test.
  resolve::net::set_host_lookup(resolve::net::hosts_file_lookup(hosts));
  const std::string sha(64, 'a');
  for (const std::string host : {"vm.plumacast.test", "nas.plumacast.test", "dual.plumacast.test",
                                 "updates.plumacast.test"}) {
    // Each host gets a well-formed manifest whose download lies on that same host, so the manifest
    // itself gives no ground for a refusal.
    server_.answer(host + "/m.json", R"({"version":"4.1","url":"https://)" + host +
                                         R"(/l","sha256":")" + sha + "\"}");
    manifest_url("https://" + host + "/m.json");
    auto r = notify::validate_parser_source(*core_);
    if (host == "updates.plumacast.test") {
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << host;
      EXPECT_EQ(r.error().message, "解析器更新源不能指向本机地址") << host;
    }
  }
  // Null takes the hosts-file lookup out again, so later tests in this process do not resolve
  // names through it.
  resolve::net::set_host_lookup(nullptr);
}

TEST_F(ParserCheckTest, RedirectsStayOnTheManifestHost) {
  server_.route("updates.plumacast.test/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://elsewhere.test/m.json");
  });
  // The target holds a well-formed manifest, so following the redirect would not end in a mere
  // format error caused by a bad reply.
  server_.answer("elsewhere.test/m.json", R"({"version":"9","url":"https://elsewhere.test/l",)"
                                          R"("sha256":")" +
                                              std::string(64, 'a') + "\"}");
  manifest_url("https://updates.plumacast.test/away");
  auto r = notify::validate_parser_source(*core_);
  ASSERT_FALSE(r);
  // The 302 is taken as the final answer and its body is read as the manifest, hence a format
  // error and not an HTTP one.
  EXPECT_EQ(r.error().message, "解析器更新清单格式无效");
  // The message alone would not tell whether the other host had been contacted; the request log
  // does.
  for (const auto& req : server_.log()) EXPECT_NE(req.host, "elsewhere.test");
}

TEST_F(ParserCheckTest, CheckComparesStoresAndLogs) {
  const std::string sha(64, 'b');
  manifest_url("https://updates.plumacast.test/m.json");
  // The manifest spells the version with a "v". The comparison ignores it, but latest_version and
  // the logged details keep the spelling as served.
  server_.answer(
      "updates.plumacast.test/m.json",
      R"({"version":"v4.0.10","url":"https://updates.plumacast.test/l","sha256":")" + sha + "\"}");
  auto same = notify::parser_check(*core_);
  ASSERT_TRUE(same) << same.error().message;
  // No version has been recorded in this database, so this is the one the program assumes for a
  // helper that was never updated.
  EXPECT_EQ(same->current_version, "4.0.10");
  EXPECT_EQ(same->latest_version, "v4.0.10");
  EXPECT_FALSE(same->update_available);
  EXPECT_EQ(same->message, "当前解析器已经是最新版");

  // A fourth number is enough for an update: {4,0,10,1} against {4,0,10,0}.
  server_.answer(
      "updates.plumacast.test/m.json",
      R"({"version":"4.0.10.1","url":"https://updates.plumacast.test/l","sha256":")" + sha + "\"}");
  auto newer = notify::parser_check(*core_);
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_TRUE(newer->update_available);
  EXPECT_EQ(newer->message, "发现解析器 4.0.10.1，可以独立更新");
  {
    // The shared status must equal the returned one. The inner scope gives the mutex back before
    // parser_check runs again.
    std::lock_guard lock(core_->parser_status.mutex);
    EXPECT_EQ(core_->parser_status.value, *newer);
  }
  // A check that finds nothing new leaves a row too, so two rows are expected, each with the
  // latest version as its details.
  EXPECT_EQ(
      store_test::sqlite3_output(
          db_,
          "SELECT level, message, details FROM event_logs WHERE event='parser_check' "
          "ORDER BY id;"),
      "info|当前解析器已经是最新版|v4.0.10\ninfo|发现解析器 4.0.10.1，可以独立更新|4.0.10.1\n");

  // A failed check keeps the last status and logs nothing.
  manifest_url("https://updates.plumacast.test/gone.json");
  EXPECT_FALSE(notify::parser_check(*core_));
  std::lock_guard lock(core_->parser_status.mutex);
  EXPECT_EQ(core_->parser_status.value, *newer);
}

}  // namespace
}  // namespace plumacast::notify_test
