// Replacing linkscout from a loopback TLS update host: real executables built
// for the test as the served files, a folder standing in for the program's
// own, and the files, rows and status a refused or completed update leaves.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "parser_install_fixture.hpp"
#include "plumacast/notify/parser_install.hpp"
#include "plumacast/notify/parser_update.hpp"
#include "plumacast/os/sidecar.hpp"

namespace plumacast::notify_test {
namespace {

TEST(ParserFiles, ElfHeaderAndNames) {
  const std::string elf = read_file(PARSER_HELPER_USAGE);
  EXPECT_TRUE(notify::is_x86_64_elf(elf));
  // A 64-bit ELF header is 64 bytes long: exactly that much is enough, one byte less is not.
  EXPECT_TRUE(notify::is_x86_64_elf(elf.substr(0, 64)));
  EXPECT_FALSE(notify::is_x86_64_elf(elf.substr(0, 63)));
  // Each copy changes one header byte of an accepted file: byte 18 is the low byte of the machine
  // number, byte 4 the class (1 is 32-bit) and byte 5 the byte order (2 is big-endian).
  std::string arm = elf;
  arm[18] = static_cast<char>(183);  // aarch64
  std::string thirty_two = elf;
  thirty_two[4] = 1;
  std::string big_endian = elf;
  big_endian[5] = 2;
  for (const auto& bad : {arm, thirty_two, big_endian, "MZ" + std::string(100, '\0'),
                          "#!/bin/sh\n" + std::string(100, ' ')})
    EXPECT_FALSE(notify::is_x86_64_elf(bad));

  EXPECT_EQ(notify::parser_update_path("/a/bin/linkscout"), fs::path("/a/bin/linkscout.update"));
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. The time is
  // built as local time and the name is expected in local time, so the result does not depend on
  // the machine's time zone.
  t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 15, t.tm_hour = 9, t.tm_min = 8, t.tm_sec = 7;
  t.tm_isdst = -1;
  const std::time_t at = std::mktime(&t);
  // The last argument is the attempt: the first gets the plain time stamp, later ones add their
  // number to tell apart backups from the same second.
  EXPECT_EQ(notify::parser_backup_path("/a/bin/linkscout", at, 1),
            fs::path("/a/bin/linkscout.previous-20261215090807"));
  EXPECT_EQ(notify::parser_backup_path("/a/bin/linkscout", at, 3),
            fs::path("/a/bin/linkscout.previous-20261215090807-3"));
}

TEST_F(ParserInstallTest, ARefusedFileLeavesTheInstalledHelper) {
  const std::string usage = read_file(PARSER_HELPER_USAGE);
  // abort() ends the program with SIGABRT, signal 6, which the expected message reports as 128 + 6
  // = 134.
  const std::string crash = read_file(PARSER_HELPER_CRASH);
  // This one ends with the same status 2 as a real usage answer, so the missing output is what
  // must give it away.
  const std::string quiet = read_file(PARSER_HELPER_QUIET);
  // The script is offered with its correct digest, so the file check has to stop it. If it were
  // ever started, it would create this marker.
  const fs::path marker = dir_.path() / "script-ran";
  const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 2\n";
  const std::string mz = "MZ" + std::string(200, '\x90');
  // The limit itself is allowed and one byte more is not. The two cases at the limit carry a wrong
  // digest on purpose: getting the digest error shows that they passed the size rule. The two
  // above the limit carry it too, yet fail earlier with a size or file error.
  const std::uint64_t limit = notify::kParserDownloadLimit;
  struct Case {
    std::string name;
    // An empty handler means that `served` is sent as a plain reply.
    TlsHandler body;
    // The cases that should fail on form or at the start check use the true digest, since a wrong
    // one would refuse them for another reason.
    std::string sha;  // empty: the digest of `served`
    std::string served;
    std::string error;
  } cases[] = {
      {"wrong digest",
       {},
       std::string(64, 'a'),
       usage,
       "解析器更新文件 SHA-256 校验失败，已拒绝安装"},
      {"shell script", {}, "", script, "解析器更新文件无效"},
      {"MZ file", {}, "", mz, "解析器更新文件无效"},
      {"one byte", {}, "", "\x7f", "解析器更新文件无效"},
      {"ELF header cut short", {}, "", usage.substr(0, 63), "解析器更新文件无效"},
      {"crashing helper", {}, "", crash, "新的解析器未通过启动检查：退出状态 134"},
      {"silent helper", {}, "", quiet, "新的解析器未通过启动检查：没有输出 linkscout 的用法说明"},
      {"announced over the limit", large_body(usage, limit + 1, true), std::string(64, 'a'), "",
       "解析器更新文件超过 200 MB 安全限制"},
      {"streamed over the limit", large_body(usage, limit + 1, false), std::string(64, 'a'), "",
       "解析器更新文件无效"},
      {"exactly the limit passes the size rule", large_body(usage, limit, true),
       std::string(64, 'a'), "", "解析器更新文件 SHA-256 校验失败，已拒绝安装"},
      {"exactly the limit unannounced", large_body(usage, limit, false), std::string(64, 'a'), "",
       "解析器更新文件 SHA-256 校验失败，已拒绝安装"},
      {"redirect to http",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 302;
         res.set_header("Location", "http://updates.plumacast.test/plain");
       },
       std::string(64, 'a'), "", "网络请求失败：HTTP 302"},
      {"missing file", [](const httplib::Request&, httplib::Response& res) { res.status = 404; },
       std::string(64, 'a'), "", "网络请求失败：HTTP 404"},
  };
  // The lambda holds the mutex just long enough for the copy, so it is free again when
  // update_parser runs.
  const model::ParserStatus before = [&] {
    std::lock_guard lock(core_->parser_status.mutex);
    return core_->parser_status.value;
  }();
  for (auto& c : cases) {
    if (c.body) {
      server_.route("updates.plumacast.test/linkscout", c.body);
    } else {
      serve(c.served);
    }
    offer("4.1", c.sha.empty() ? sha256_hex(c.served) : c.sha);
    auto r = notify::update_parser(*core_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // Checked after each case, so leftovers are reported under the name of the case that made
    // them.
    expect_untouched(c.name);
  }
  EXPECT_FALSE(fs::exists(marker));
  // The redirect to plain HTTP was answered with an error and its target was not asked for either.
  EXPECT_EQ(requests_for("/plain"), 0u);
  std::lock_guard lock(core_->parser_status.mutex);
  EXPECT_EQ(core_->parser_status.value, before);
}

TEST_F(ParserInstallTest, AProvenHelperIsSwappedInWithABackup) {
  const std::string usage = read_file(PARSER_HELPER_USAGE);
  // The manifest's address moves once on the same host, as redirects may.
  server_.route("updates.plumacast.test/linkscout",
                [](const httplib::Request&, httplib::Response& res) {
                  res.status = 302;
                  res.set_header("Location", "/files/linkscout-4.1");
                });
  serve(usage, "/files/linkscout-4.1");
  offer("4.1", sha256_hex(usage));

  // Room checks look the helper up all through the swap and always find it.
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0}, misses{0};
  // Looks the helper up without pause while the update runs. A swap that moved the old file away
  // before the new one was in place could show up here as a miss.
  std::thread looker([&] {
    while (!done) {
      if (!os::sidecar_path("linkscout")) ++misses;
      ++lookups;
    }
  });
  auto r = notify::update_parser(*core_);
  // The thread is stopped and joined before the first ASSERT, because leaving the test with a
  // joinable std::thread terminates the process.
  done = true;
  looker.join();
  ASSERT_TRUE(r) << r.error().message;
  // Without at least one lookup, zero misses would prove nothing.
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(misses.load(), 0);

  EXPECT_EQ(r->current_version, "4.1");
  EXPECT_EQ(r->latest_version, "4.1");
  EXPECT_FALSE(r->update_available);
  EXPECT_EQ(r->message, "解析器已独立更新，主程序无需升级");
  EXPECT_EQ(read_file(installed_), usage);
  // The installed file must be executable by everyone, like the one it replaces, whatever mode the
  // download was first written with.
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  const auto beside = files_beside();
  // ASSERT, since the next line indexes the second entry: the helper sorts first, its backup after
  // it.
  ASSERT_EQ(beside.size(), 2u);
  const fs::path backup = beside[1];
  EXPECT_TRUE(backup.filename().string().starts_with("linkscout.previous-"));
  EXPECT_EQ(read_file(backup), kOldHelper);
  EXPECT_EQ(
      store_test::sqlite3_output(db_, "SELECT value FROM app_state WHERE key='parser_version';"),
      "4.1\n");
  EXPECT_EQ(
      store_test::sqlite3_output(
          db_, "SELECT level, message, details FROM event_logs WHERE event='parser_updated';"),
      "info|解析器已独立更新，主程序无需升级|旧版本备份：" + backup.string() + "\n");
  {
    std::lock_guard lock(core_->parser_status.mutex);
    EXPECT_EQ(core_->parser_status.value, *r);
  }

  // The same version again is only a check; a newer one keeps both backups,
  // the second one named apart when it falls in the same second.
  const std::size_t downloads = requests_for("/files/linkscout-4.1");
  auto again = notify::update_parser(*core_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->message, "当前解析器已经是最新版");
  EXPECT_EQ(requests_for("/files/linkscout-4.1"), downloads);

  // Bytes appended after the ELF image leave the program runnable but change its digest, which
  // gives a second distinct version. The digest is offered in capitals to show that the comparison
  // ignores case.
  std::string upper = sha256_hex(usage + "4.2");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serve(usage + "4.2", "/files/linkscout-4.2");
  offer("4.2", upper, "/files/linkscout-4.2");
  auto newer = notify::update_parser(*core_);
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_EQ(read_file(installed_), usage + "4.2");
  // The current helper and two backups; the first backup must still hold the original bytes.
  EXPECT_EQ(files_beside().size(), 3u);
  EXPECT_EQ(read_file(backup), kOldHelper);
}

TEST_F(ParserInstallTest, ARoomCheckOrAnotherUpdateRefusesBeforeAnyRequest) {
  {
    std::lock_guard lock(core_->checks_in_flight.mutex);
    // One entry is enough to hold an update off. The scope releases the mutex before update_parser
    // looks at the set.
    core_->checks_in_flight.value.insert("room-1");
  }
  auto busy = notify::update_parser(*core_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "有主播正在解析，请稍后再更新解析器");
  // The refusal comes before the manifest is fetched, so the log is still empty.
  EXPECT_TRUE(server_.log().empty());
  {
    std::lock_guard lock(core_->checks_in_flight.mutex);
    core_->checks_in_flight.value.clear();
  }

  // The first update waits inside its download while a second one asks.
  const std::string usage = read_file(PARSER_HELPER_USAGE);
  offer("4.1", sha256_hex(usage));
  std::promise<void> reached, release;
  // A shared future can be copied into the handler, which has to be copyable; a plain future could
  // not.
  auto released = release.get_future().share();
  server_.route("updates.plumacast.test/linkscout",
                [&, released](const httplib::Request&, httplib::Response& res) {
                  reached.set_value();
                  released.wait();
                  res.set_content(usage, "application/octet-stream");
                });
  auto first = std::async(std::launch::async, [&] { return notify::update_parser(*core_); });
  // From here the first update is known to be inside its download, so the second call meets it in
  // progress without relying on timing.
  reached.get_future().wait();
  const std::size_t before = server_.log().size();
  auto second = notify::update_parser(*core_);
  // Released before the ASSERT: on an early return the destructor of `first` would wait for a
  // download that nobody lets go on.
  release.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "解析器正在更新，请稍后再试");
  EXPECT_EQ(server_.log().size(), before);
  // The refused second call must not disturb the first, which still completes and installs its
  // file.
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(installed_), usage);
}

}  // namespace
}  // namespace plumacast::notify_test
