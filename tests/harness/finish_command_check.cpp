// plumacast_harness finish: the finishing pipeline over stored recordings of
// a fresh data folder, with the settings the program saved, on the media
// the finishing tests make.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../finish/media.hpp"
#include "../support/temp_dir.hpp"

namespace plumacast::test_media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HarnessFinish : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    fs::create_directories(data_ / "recordings");
    // The settings as the settings form saves them, with the system's ffmpeg.
    json snapshot = commands(R"({"cmd":"get_snapshot","args":{}})");
    json settings = snapshot["ok"]["settings"];
    ASSERT_TRUE(settings.is_object()) << snapshot.dump();
    settings["ffmpeg_path"] = "/usr/bin/ffmpeg";
    json saved =
        commands(json{{"cmd", "save_settings"}, {"args", {{"settings", settings}}}}.dump());
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }
  // One command line through `commands`; its one reply.
  json commands(const std::string& line) {
    const fs::path input = write("input.jsonl", line + "\n");
    const std::string out = shell_output(quoted(PLUMACAST_HARNESS) + " commands --data " +
                                         quoted(data_) + " < " + quoted(input));
    auto j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json() : j;
  }
  std::string sql(const std::string& q) {
    return shell_output("sqlite3 " + quoted(data_ / "plumacast.db") + " < " +
                        quoted(write("q.sql", q)));
  }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path to = dir_.path() / name;
    std::FILE* f = std::fopen(to.c_str(), "w");
    if (f != nullptr) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    return to;
  }
  std::string copy(const std::string& name) {
    const fs::path to = data_ / "recordings" / name;
    fs::copy_file(media(name), to);
    return to.string();
  }
  void add_recording(const std::string& id, const std::string& parts_json,
                     const std::string& status = "校验中") {
    sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
        "VALUES('" +
        id + "','room-" + id + "','主播','direct',json_extract('" + parts_json + "','$[0]'),'t','" +
        status + "','" + parts_json + "');");
  }
  // A start of the program with its long-lived tasks and no commands: the
  // recovery runs and the tool waits for it.
  int start_program() {
    const std::string out =
        shell_output(quoted(PLUMACAST_HARNESS) + " commands --data " + quoted(data_) +
                     " --long-lived < /dev/null; echo \"exit=$?\"");
    const auto at = out.rfind("exit=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
  }
  // The one output line and the exit code.
  std::pair<json, int> finish(const std::string& id) {
    const std::string out = shell_output(quoted(PLUMACAST_HARNESS) + " finish --data " +
                                         quoted(data_) + " " + id + "; echo \"exit=$?\"");
    const auto at = out.rfind("exit=");
    const int code = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
    auto j = json::parse(out.substr(0, at == std::string::npos ? 0 : at), nullptr, false);
    return {j.is_discarded() ? json() : j, code};
  }

  test_support::TempDir dir_;
  fs::path data_;
};

TEST_F(HarnessFinish, PrintsTheOutcomeOfEachRecording) {
  const std::string good = copy("av_noaudio.mp4");
  const std::string frag = copy("frag_killed.mp4");
  const std::string missing = (data_ / "recordings" / "gone.mp4").string();
  add_recording("good", json::array({good}).dump());
  add_recording("frag", json::array({frag}).dump());
  add_recording("gone", json::array({missing}).dump());

  auto [passed, code] = finish("good");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(passed["integrity_status"], "结构及播放抽检通过");
  EXPECT_EQ(passed["files"], json::array({good}));
  EXPECT_EQ(passed["ok"], true);
  EXPECT_EQ(passed["message"], "");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='av_timeline_checked';"), "1\n");

  // A killed fragmented file is remuxed into a copy that decodes.
  auto [repaired, code2] = finish("frag");
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(repaired["ok"], true) << repaired.dump();
  EXPECT_TRUE(repaired["integrity_status"].get<std::string>().starts_with("修复成功"))
      << repaired.dump();
  ASSERT_EQ(repaired["files"].size(), 1u);
  const std::string fixed = repaired["files"][0];
  EXPECT_NE(fixed, frag);
  EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -xerror -i " + quoted(fs::path(fixed)) +
                         " -f null - 2>&1"),
            "");

  auto [gone, code3] = finish("gone");
  EXPECT_EQ(code3, 0);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_TRUE(gone["message"].get<std::string>().starts_with("未找到录制文件：" + missing))
      << gone.dump();

  // An unknown recording is an error of the tool, with no output line.
  auto [unknown, code4] = finish("nope");
  EXPECT_EQ(code4, 1);
  EXPECT_TRUE(unknown.is_null());
}

// The start-up recovery as the program runs it: one row in each active
// status, closed once, and a second start changes nothing.
TEST_F(HarnessFinish, TheNextStartRecoversEveryActiveRow) {
  const std::vector<std::string> statuses = {"录制中", "续录中", "自动恢复中", "收尾中",
                                             "校验中", "修复中", "兼容处理中"};
  const std::vector<std::string> files = {copy("av.ts"),
                                          copy("frag_killed.mp4"),
                                          copy("damaged.ts"),
                                          copy("av.flv"),
                                          (data_ / "recordings" / "gone.ts").string(),
                                          copy("av.mkv"),
                                          copy("av_noaudio.mp4")};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    add_recording("r" + std::to_string(i), json::array({files[i]}).dump(), statuses[i]);
  // r4's file was there and is gone: its row knows it held media.
  sql("UPDATE recordings SET size_bytes=4096 WHERE id='r4';");
  ASSERT_EQ(start_program(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE status IN ('异常恢复','恢复失败') AND "
                "ended_at IS NOT NULL AND ended_at<>'';"),
            "7\n");
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='r4';"), "恢复失败\n");
  const std::string repaired = (data_ / "recordings" / "frag_killed_已修复.mp4").string();
  EXPECT_NE(sql("SELECT parts FROM recordings WHERE id='r1';").find(repaired), std::string::npos);
  EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -xerror -i " + quoted(fs::path(repaired)) +
                         " -f null - 2>&1"),
            "");
  EXPECT_EQ(sql("SELECT count(*) FROM (SELECT room_id FROM event_logs WHERE event='crash_recovery' "
                "GROUP BY room_id HAVING count(*)=1);"),
            "7\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event IN "
                "('recovery_complete','recovery_fail');"),
            "7\n");
  const std::string rows = sql("SELECT * FROM recordings ORDER BY id;");
  ASSERT_EQ(start_program(), 0);
  EXPECT_EQ(sql("SELECT * FROM recordings ORDER BY id;"), rows);
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='crash_recovery';"), "7\n");
}

// Without a usable ffmpeg the rows wait for a later start, and the log says
// why; with nothing to recover the start says so once.
TEST_F(HarnessFinish, RecoveryWithoutFfmpegOrWithoutRows) {
  ASSERT_EQ(start_program(), 0);
  EXPECT_EQ(sql("SELECT event FROM event_logs WHERE event IN ('startup','recovery_unavailable');"),
            "startup\n");
  add_recording("r0", json::array({copy("av.ts")}).dump(), "录制中");
  json snapshot = commands(R"({"cmd":"get_snapshot","args":{}})");
  json settings = snapshot["ok"]["settings"];
  settings["ffmpeg_path"] = (data_ / "no-ffmpeg").string();
  json saved = commands(json{{"cmd", "save_settings"}, {"args", {{"settings", settings}}}}.dump());
  const std::string rows = sql("SELECT * FROM recordings;");
  ASSERT_EQ(start_program(), 0);
  EXPECT_EQ(sql("SELECT * FROM recordings;"), rows);
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='recovery_unavailable';"), "1\n");
}

}  // namespace
}  // namespace plumacast::test_media
