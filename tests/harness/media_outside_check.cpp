// The harness's media commands, checked against tools that read MP4 files
// on their own: ffprobe, mediainfo, AtomicParsley, and strace for what the
// integrity check starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../finish/media.hpp"
#include "../support/temp_dir.hpp"

namespace plumacast::test_media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

json harness(const std::string& args) {
  const std::string out = shell_output(quoted(PLUMACAST_HARNESS) + " media " + args);
  auto j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << args << "\n" << out;
  return j;
}

json mediainfo_track(const fs::path& file, const std::string& type) {
  auto j =
      json::parse(shell_output("mediainfo --Full --Output=JSON " + quoted(file)), nullptr, false);
  if (j.is_discarded()) return nullptr;
  for (const auto& t : j["media"]["track"])
    if (t.value("@type", "") == type) return t;
  return nullptr;
}

// The atoms AtomicParsley lists (its tree print), as one text.
std::string atom_tree(const fs::path& file) {
  return shell_output("AtomicParsley " + quoted(file) + " -T");
}

std::string sha256(const fs::path& file) {
  return shell_output("sha256sum " + quoted(file)).substr(0, 64);
}

TEST(HarnessMedia, BoxesAgreeWithOutsideReaders) {
  struct Case {
    const char* file;
    const char* sample_entry;  // ffprobe's codec tag
    const char* profile;       // ffprobe's and mediainfo's profile name
    int avc_profile;
    bool fragmented;
  };
  const Case cases[] = {
      {"av.mp4", "avc1", "High", 100, false},
      {"hi10.mp4", "avc1", "High 10", 110, false},
      {"hi444.mp4", "avc1", "High 4:4:4 Predictive", 244, false},
      {"hevc.mp4", "hvc1", "Main", 0, false},
      {"frag_stopped.mp4", "avc1", "High", 100, true},
  };
  for (const auto& c : cases) {
    const fs::path file = media(c.file);
    const json boxes = harness("boxes " + quoted(file))[0];
    ASSERT_FALSE(boxes.contains("error")) << c.file << ": " << boxes.dump();
    const std::string tag = shell_output(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string -of csv=p=0 " +
        quoted(file));
    EXPECT_EQ(tag, std::string(c.sample_entry) + "\n") << c.file;
    EXPECT_EQ(boxes["video_codec"], c.sample_entry) << c.file;
    EXPECT_EQ(boxes["audio_codec"], "mp4a") << c.file;
    EXPECT_EQ(boxes["avc_profile"], c.avc_profile) << c.file;
    const json video = mediainfo_track(file, "Video");
    ASSERT_TRUE(video.is_object()) << c.file;
    EXPECT_EQ(video.value("Format_Profile", ""), c.profile) << c.file;
    EXPECT_EQ(boxes["fragmented"], c.fragmented) << c.file;
    EXPECT_EQ(atom_tree(file).find("Atom moof") != std::string::npos, c.fragmented) << c.file;
  }
}

TEST(HarnessMedia, DurationMatchesFfprobe) {
  const fs::path file = media("av.mp4");
  const double probed = std::stod(
      shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file)));
  const json d = harness("duration " + quoted(file))[0];
  ASSERT_TRUE(d.contains("duration_secs")) << d.dump();
  EXPECT_NEAR(d["duration_secs"].get<double>(), probed, 0.05);
}

TEST(HarnessMedia, AnUnfinishedFragmentedFileFailsWithoutStartingFfmpeg) {
  TempDir dir;
  for (const char* name : {"frag_killed.mp4", "av.mp4"}) {
    const fs::path log = dir.path() / (std::string(name) + ".strace");
    const std::string out =
        // LeakSanitizer cannot run under ptrace; the sanitizer build would
        // abort at exit and lose the answer.
        shell_output(
            "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -e trace=execve -o " +
            quoted(log) + " " + quoted(PLUMACAST_HARNESS) + " media integrity " +
            quoted(media(name)));
    const json r = json::parse(out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << out;
    const std::string trace = shell_output("cat " + quoted(log));
    const bool ran_ffmpeg = trace.find("ffmpeg\", [") != std::string::npos;
    if (std::string(name) == "frag_killed.mp4") {
      EXPECT_FALSE(r[0]["ok"].get<bool>()) << out;
      EXPECT_FALSE(ran_ffmpeg) << trace;
    } else {
      // The same trace sees ffmpeg when the check does run it.
      EXPECT_TRUE(r[0]["ok"].get<bool>()) << out;
      EXPECT_TRUE(ran_ffmpeg) << trace;
    }
  }
}

TEST(HarnessMedia, RepairOfAKilledRecordingKeepsTheOriginal) {
  TempDir dir;
  const fs::path folder = dir.path() / "rec";
  fs::create_directories(folder);
  const fs::path killed = folder / "part.mp4";
  fs::copy_file(media("frag_killed.mp4"), killed);
  const std::string before = sha256(killed);

  const json out = harness("repair --data " + quoted(dir.path() / "data") + " " + quoted(killed));
  ASSERT_TRUE(out.contains("run")) << out.dump();
  const fs::path repaired = folder / "part_已修复.mp4";
  ASSERT_TRUE(fs::exists(repaired)) << out.dump();
  EXPECT_EQ(sha256(killed), before);
  // A plain layout now: no fragments, a full read without errors, and what
  // the outside readers see is one H.264 + AAC movie.
  EXPECT_EQ(atom_tree(repaired).find("Atom moof"), std::string::npos);
  EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -xerror -i " + quoted(repaired) +
                         " -f null - 2>&1; echo rc=$?"),
            "rc=0\n");
  EXPECT_EQ(mediainfo_track(repaired, "Video").value("Format", ""), "AVC");
  EXPECT_EQ(mediainfo_track(repaired, "Audio").value("Format", ""), "AAC");
  // Nothing half-written is left beside them.
  EXPECT_EQ(shell_output("ls -A " + quoted(folder)), "part.mp4\npart_已修复.mp4\n");
}

}  // namespace
}  // namespace plumacast::test_media
