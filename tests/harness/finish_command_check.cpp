// plumacast_harness finish: the finishing pipeline over stored recordings of
// a fresh data folder, with the settings the program saved, on the media
// the finishing tests make.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
  void add_recording(const std::string& id, const std::string& parts_json) {
    sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
        "VALUES('" +
        id + "','r1','主播','direct',json_extract('" + parts_json + "','$[0]'),'t','校验中','" +
        parts_json + "');");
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

}  // namespace
}  // namespace plumacast::test_media
