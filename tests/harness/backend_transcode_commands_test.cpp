// The transcode centre end to end through plumacast_harness: the folder
// scan answered by a test dialog, the queue, the real ffmpeg conversions of
// the workers, and the files they leave once the harness has waited for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;

// Runs the transcode commands in a real harness process on small videos that ffmpeg generates for
// each test. SetUp first creates the database, then points the saved settings at the system's
// ffmpeg, then makes the sources. The tests pass the commands and the harness options to run,
// which returns once the process has ended, so files and log rows can be checked right after it.
// Replies come back as raw text and are compared as such.
class BackendTranscodeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    videos_ = dir_.path() / "视频";
    fs::create_directories(videos_);
    auto r =
        run_program({PLUMACAST_HARNESS, "store-open", db(), (data_ / "recordings").string()}, "");
    ASSERT_EQ(r.exit_status, 0) << r.output;
    r = run_program({PLUMACAST_HARNESS, "store-load-settings", db()}, "");
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::string settings = r.output;
    const std::string blank = "\"ffmpeg_path\":\"\"";
    // Without this check a missing key would give npos, and the replace below would throw instead
    // of showing the settings.
    ASSERT_NE(settings.find(blank), std::string::npos) << settings;
    settings.replace(settings.find(blank), blank.size(), "\"ffmpeg_path\":\"/usr/bin/ffmpeg\"");
    // The dash stands in place of a file, and the edited settings go in as the program's input.
    r = run_program({PLUMACAST_HARNESS, "store-write-settings", db(), "-"}, settings);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    // b is HEVC, so its compatible copy is made by encoding; c is H.264/AAC
    // already, an MP4 that needs no copy.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=d=3:s=160x90:r=25", "-f", "lavfi", "-i", "sine=d=3",
            "-c:v", "libx265", "-preset", "ultrafast", "-c:a", "aac",
            (videos_ / "b.mp4").string()});
    // Copies the streams without encoding, so a.ts has the same HEVC and AAC content as b.mp4 and
    // differs only in its container. It needs b.mp4 to be finished first.
    ffmpeg({"-i", (videos_ / "b.mp4").string(), "-c", "copy", (videos_ / "a.ts").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=d=3:s=160x90:r=25", "-f", "lavfi", "-i", "sine=d=3",
            "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
            (videos_ / "c.mp4").string()});
  }
  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    auto r = run_program(args, "");
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }
  std::string db() const { return (data_ / "plumacast.db").string(); }
  std::string sql(std::string_view q) { return sqlite3_output(db(), q); }

  std::vector<std::string> run(const std::vector<std::string>& commands,
                               std::vector<std::string> options) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    // The fixed arguments go in front, so the caller's options follow the subcommand and the data
    // folder.
    options.insert(options.begin(), {PLUMACAST_HARNESS, "commands", "--data", data_.string()});
    auto r = run_program(options, input);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  fs::path data_;
  fs::path videos_;
};

TEST_F(BackendTranscodeCommands, AScannedFolderIsConvertedAndOnlyAVerifiedMp4SourceGoes) {
  const std::string a = (videos_ / "a.ts").string();
  const std::string b = (videos_ / "b.mp4").string();
  const std::string c = (videos_ / "c.mp4").string();
  // Both start commands ask for the source to be deleted, yet of the three sources only b may
  // disappear. The dialog answer serves the scan alone, as the other two name their paths.
  auto out = run({"{\"cmd\":\"scan_transcode_directory\",\"args\":{}}",
                  "{\"cmd\":\"start_transcodes\",\"args\":{\"paths\":[\"" + a + "\",\"" + b +
                      "\"],\"mode\":\"h264\",\"deleteSource\":true}}",
                  "{\"cmd\":\"start_transcodes\",\"args\":{\"paths\":[\"" + c +
                      "\"],\"mode\":\"remux\",\"deleteSource\":true}}"},
                 {"--dialog-answer", videos_.string(), "--long-lived"});
  ASSERT_EQ(out.size(), 3u);
  // The scan lists transport streams, not MP4 files.
  EXPECT_EQ(out[0], "{\"ok\":[\"" + a + "\"]}");
  // These 8 characters show a list with at least one string in it; an error or an empty list would
  // differ within them.
  EXPECT_EQ(out[1].substr(0, 8), "{\"ok\":[\"") << out[1];

  // The harness waited for both jobs before it ended.
  for (const char* name : {"a_H264.mp4", "b_H264.mp4"}) {
    const fs::path made = videos_ / name;
    ASSERT_TRUE(fs::is_regular_file(made)) << name;
    // Decodes the whole file and throws the result away. With -v error and -xerror, a clean decode
    // prints nothing and exits with 0, so both are checked.
    auto decode = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", made.string(), "-f", "null", "-"},
        "");
    EXPECT_EQ(decode.exit_status, 0);
    EXPECT_EQ(decode.output, "") << name;
  }
  EXPECT_TRUE(fs::exists(a)) << "a transport stream has no MP4 timelines to compare";
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c)) << "an MP4 asked to become MP4 is left as it is";
  // No temp is left, and the recovery ran once on the empty database.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(videos_)) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison. The dot sorts
  // before the underscore, which puts a.ts ahead of a_H264.mp4. The exact list also shows that
  // c.mp4 got no copy.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.ts", "a_H264.mp4", "b_H264.mp4", "c.mp4"}));
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='startup';"), "1\n");
}

TEST_F(BackendTranscodeCommands, ACancelledDialogAndNoDialogAtAll) {
  const std::string files = "{\"cmd\":\"choose_transcode_files\",\"args\":{}}";
  const std::string scan = "{\"cmd\":\"scan_transcode_directory\",\"args\":{}}";
  // A cancelled dialog is an ordinary outcome: both commands answer with an empty list, not an
  // error.
  EXPECT_EQ(run({files, scan}, {"--dialog-answer", "cancel"}),
            (std::vector<std::string>{"{\"ok\":[]}", "{\"ok\":[]}"}));
  // A single chosen file still comes back as a list, with the path unchanged.
  EXPECT_EQ(run({files}, {"--dialog-answer", videos_.string() + "/a.ts"}),
            std::vector<std::string>{"{\"ok\":[\"" + videos_.string() + "/a.ts\"]}"});
  // With no dialog answer configured the command fails, so a caller can tell a missing window from
  // a cancelled choice.
  EXPECT_EQ(run({scan}, {}), std::vector<std::string>{"{\"err\":\"当前运行环境没有界面窗口。\"}"});
}

}  // namespace
}  // namespace plumacast::store_test
