// update_parser end to end: plumacast_harness's real dispatcher and core,
// its helpers folder, and a loopback TLS update host serving this build's
// linkscout, reached through the harness's --connect-to and --ca-file; the
// results read with sha256sum, stat and sqlite3.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "../support/tls_platforms.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;

// Drives the parser update through a harness process, from the manifest to the replaced helper
// file. SetUp prepares a database that names the manifest address and an old helper on disk;
// offer() then sets what the update host announces, and run() sends the commands. The results are
// checked from outside, through the files, their digests and the database, so the harness's own
// answer is not the only evidence.
class BackendParserUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    data_ = dir_.path() / "data";
    fs::create_directories(data_ / "recordings");
    {
      // The block ends the store's life before any harness process opens the same database.
      auto opened = store::migrate_database(db(), (data_ / "recordings").string());
      ASSERT_TRUE(opened) << opened.error().message;
      auto s = store::load_settings(*opened);
      ASSERT_TRUE(s);
      s->parser_manifest_url = "https://updates.plumacast.test/manifest.json";
      ASSERT_TRUE(store::write_settings(*opened, *s));
    }
    helper_ = dir_.path() / "app" / "bin" / "linkscout";
    fs::create_directories(helper_.parent_path());
    // The old helper is a small script whose bytes differ from the served program, so a digest
    // tells which of the two is in place.
    write_file(helper_, "#!/bin/sh\necho old\n");
    fs::permissions(helper_, static_cast<fs::perms>(0755));
  }
  fs::path db() const { return data_ / "plumacast.db"; }

  static void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Keeps the output up to the first space or newline: "755\n" from stat gives "755", and a
  // sha256sum line gives the digest without the path.
  static std::string tool(const std::vector<std::string>& args) {
    auto r = run_program(args, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output.substr(0, r.output.find_first_of(" \n"));
  }
  // The version is fixed at 4.1 and only the digest varies, so the refused and the accepted update
  // differ in nothing else.
  void offer(const std::string& sha) {
    server_.answer("updates.plumacast.test/manifest.json",
                   R"({"version":"4.1","url":"https://updates.plumacast.test/linkscout",)"
                   R"("sha256":")" +
                       sha + "\"}");
  }

  // Each call is a new process, while commands in the same call share one. The line count is a
  // soft check, so callers assert the size again before indexing.
  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::string input;
    for (const auto& c : commands)
      input += R"({"window":"main","cmd":")" + c +
               R"(","args":{}})"
               "\n";
    std::vector<std::string> args = {PLUMACAST_HARNESS, "commands",
                                     "--data",          data_.string(),
                                     "--helpers",       (dir_.path() / "app").string(),
                                     "--ca-file",       server_.ca_file()};
    // The flag is repeated for each entry, so the harness gets one pair of arguments per
    // redirected address.
    for (const auto& entry : server_.connect_to()) {
      args.push_back("--connect-to");
      args.push_back(entry);
    }
    auto r = run_program(args, input);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), commands.size()) << r.output;
    return lines;
  }

  // Members are destroyed in reverse order, so the folder outlives the server and the paths.
  TempDir dir_;
  test_support::TlsPlatforms server_{{"updates.plumacast.test"}};
  fs::path data_;
  fs::path helper_;
};

TEST_F(BackendParserUpdate, RefusesABadDigestThenInstallsTheServedHelper) {
  const std::string served = read_file(LINKSCOUT_BIN);
  const fs::path served_copy = dir_.path() / "served";
  write_file(served_copy, served);
  // The expected digest comes from sha256sum over a copy on disk, independent of the harness's own
  // hashing.
  const std::string served_sha = tool({"sha256sum", served_copy.string()});
  const std::string old_sha = tool({"sha256sum", helper_.string()});
  server_.answer("updates.plumacast.test/linkscout", served, 200, "application/octet-stream");

  // Sixty-four zeros have the length of a SHA-256 in hex, so the refusal comes from the comparison
  // and not from a malformed manifest.
  offer(std::string(64, '0'));
  auto refused = run({"update_parser"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], R"({"err":"解析器更新文件 SHA-256 校验失败，已拒绝安装"})");
  // A refusal must leave the old helper untouched and no partial .update file beside it.
  EXPECT_EQ(tool({"sha256sum", helper_.string()}), old_sha);
  EXPECT_FALSE(fs::exists(helper_.string() + ".update"));

  offer(served_sha);
  // The snapshot is asked in the same process, straight after the update, to show that the new
  // status reached it too.
  auto out = run({"update_parser", "get_snapshot"});
  ASSERT_EQ(out.size(), 2u);
  // The text is checked from both ends because the checked_at time between them changes with every
  // run.
  EXPECT_TRUE(out[0].starts_with(R"({"ok":{"current_version":"4.1","latest_version":"4.1",)"
                                 R"("update_available":false,"checked_at":")"))
      << out[0];
  EXPECT_TRUE(out[0].ends_with(R"(","message":"解析器已独立更新，主程序无需升级"}})")) << out[0];
  EXPECT_NE(out[1].find(R"("parser_status":{"current_version":"4.1","latest_version":"4.1",)"),
            std::string::npos)
      << out[1];

  EXPECT_EQ(tool({"sha256sum", helper_.string()}), served_sha);
  // The new file must be executable like the one it replaces, whatever mode the download was
  // written with.
  EXPECT_EQ(tool({"stat", "-c", "%a", helper_.string()}), "755");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(helper_.parent_path()))
    if (e.path().filename().string().starts_with("linkscout.previous-"))
      backups.push_back(e.path());
  // Exactly one backup also proves that the refused attempt made none; its digest then shows that
  // it holds the old helper.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(tool({"sha256sum", backups[0].string()}), old_sha);
  EXPECT_EQ(sqlite3_output(db(), "SELECT value FROM app_state WHERE key='parser_version';"),
            "4.1\n");
  // The log entry must name the backup's full path, the one found in the folder above.
  EXPECT_EQ(sqlite3_output(db(), "SELECT details FROM event_logs WHERE event='parser_updated';"),
            "旧版本备份：" + backups[0].string() + "\n");
}

}  // namespace
}  // namespace plumacast::store_test
