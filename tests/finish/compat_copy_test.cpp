// The compatibility copy: the codec rule and the space rule as tables, then
// real conversions of the made media, with wrappers around the real ffmpeg
// where the source must change meanwhile or overlapping runs must show.

#include "plumacast/finish/compat_copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "finish_fixture.hpp"
#include "media.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/post_commands.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using test_media::media;
using test_media::quoted;
using test_media::shell_output;
using ::testing::HasSubstr;

// An empty `profile` means no AVC configuration at all: has_avc_config is false and avc_profile 0,
// so the rule can tell a missing configuration from a profile number.
finish::Mp4BoxSummary summary(std::optional<std::string> video, std::optional<std::string> audio,
                              std::optional<int> profile) {
  finish::Mp4BoxSummary s;
  s.video_codec = std::move(video);
  s.audio_codec = std::move(audio);
  s.has_avc_config = profile.has_value();
  s.avc_profile = static_cast<std::uint8_t>(profile.value_or(0));
  return s;
}

TEST(CompatRule, CodecsAndProfiles) {
  struct Case {
    finish::Mp4BoxSummary s;
    bool needs, accepted;
  };
  // The two answers are opposites in every row: what needs no conversion would also be accepted as
  // a conversion's result. Profiles 66, 77, 88 and 100 pass, 110 and 244 do not. "AVC1" fails
  // where "avc1" passes, so names compare case-sensitively. A missing track gives no reason to
  // convert, even when both are missing.
  const std::vector<Case> cases = {
      {summary("avc1", "mp4a", 100), false, true},
      {summary("avc3", "mp4a", 66), false, true},
      {summary("avc1", std::nullopt, 77), false, true},
      {summary(std::nullopt, "mp4a", {}), false, true},
      {summary("avc1", "mp4a", 88), false, true},
      {summary("avc1", "mp4a", 110), true, false},
      {summary("avc1", "mp4a", 244), true, false},
      {summary("hvc1", "mp4a", {}), true, false},
      {summary("hev1", "mp4a", {}), true, false},
      {summary("avc1", "Opus", 100), true, false},
      {summary("AVC1", "mp4a", 100), true, false},
      {summary(std::nullopt, std::nullopt, {}), false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(finish::needs_compat_conversion(cases[i].s), cases[i].needs);
    EXPECT_EQ(finish::compat_output_accepted(cases[i].s), cases[i].accepted);
  }
}

// The need is twice the source plus 100 MiB (104857600 bytes) plus the reserve in GiB, a negative
// reserve counting as none. For 1000 bytes and 0.5 that is 2000 + 104857600 + 536870912.
TEST(CompatRule, SpaceNeededSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  EXPECT_EQ(finish::compat_space_needed(1000, 0), 2000 + 104857600ull);
  EXPECT_EQ(finish::compat_space_needed(1000, -3), 2000 + 104857600ull);
  EXPECT_EQ(finish::compat_space_needed(1000, 5), 2000 + 104857600ull + 5 * kGiB);
  EXPECT_EQ(finish::compat_space_needed(1000, 0.5), 2000 + 104857600ull + kGiB / 2);
  // Doubling 2^63 gives 2^64, which would wrap to 0 and let any volume pass. One byte less doubles
  // to 2^64 - 2, which still fits; there, adding the 100 MiB overflows.
  EXPECT_EQ(finish::compat_space_needed(std::uint64_t{1} << 63, 0), kMax);
  EXPECT_EQ(finish::compat_space_needed((std::uint64_t{1} << 63) - 1, 0), kMax);
  // 1e30 GiB lies far beyond 64 bits, and converting such a double straight to an integer is
  // undefined, so the limit has to come before the cast.
  EXPECT_EQ(finish::compat_space_needed(1000, 1e30), kMax);
}

class Compat : public test_finish::FinishStep {
 protected:
  // fs::copy_file throws when the target exists, so a test that uses the same medium twice has to
  // pass `as`.
  fs::path copy_in(const std::string& name, const std::string& as = "") {
    fs::path to = media_.path() / (as.empty() ? name : as);
    fs::copy_file(test_media::media(name), to);
    return to;
  }
  // With csv=p=0, ffprobe prints bare values joined by commas and ended by a newline, in its own
  // field order and not that of `entries`.
  std::string probe(const fs::path& p, const std::string& stream, const std::string& entries) {
    return test_media::shell_output("ffprobe -v error -select_streams " + stream +
                                    " -show_entries stream=" + entries + " -of csv=p=0 " +
                                    test_media::quoted(p));
  }
};

TEST_F(Compat, HevcBecomesH264AtTheSamePath) {
  fs::path f = copy_in("hevc.mp4");
  fs::path kept = copy_in("av.mp4", "plain.mp4");  // already compatible: untouched
  insert_recording(f);
  const std::string kept_sum = test_media::shell_output("sha256sum " + test_media::quoted(kept));
  finish::FinishRun run;
  run.files = {f.string(), kept.string()};

  finish::make_compat_copies(context(), run);

  EXPECT_EQ(run.files, (std::vector<std::string>{f.string(), kept.string()}));
  EXPECT_TRUE(run.compat_notes.empty()) << run.compat_notes.front();
  EXPECT_FALSE(run.compat_failed);
  EXPECT_EQ(probe(f, "v:0", "codec_name,codec_tag_string,profile,pix_fmt"),
            "h264,High,avc1,yuv420p\n");
  EXPECT_EQ(probe(f, "a:0", "codec_name"), "aac\n");
  auto boxes = finish::check_mp4_boxes(f);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->avc_profile, 100);
  EXPECT_TRUE(finish::durations_match(3.0, boxes->duration_secs));
  EXPECT_EQ(shell_output("sha256sum " + quoted(kept)), kept_sum);
  // One name per recording: neither the temporary output nor a second copy stays.
  EXPECT_EQ(listing(media_.path()), (std::vector<std::string>{"hevc.mp4", "plain.mp4"}));
  // insert_recording wrote "校验中"; the step moves the row on and leaves it in this state when it
  // returns.
  EXPECT_EQ(recording_column("status"), "兼容处理中");
  auto ev = events();
  // Two events for two files: the start and end of one conversion, none for the file left alone.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0],
            "info mp4_compatibility 原始编码可能不被部分电脑支持，正在转换为 H264/AAC MP4 | " +
                f.string());
  EXPECT_EQ(ev[1], "info mp4_compatibility_complete 兼容转换已复检并原位替换，录像只保留一份 | " +
                       f.string());
}

TEST_F(Compat, SourceChangedMeanwhileKeepsBoth) {
  fs::path f = copy_in("hi10.mp4");
  insert_recording(f);
  // The conversion job also appends an empty "free" box to the source.
  fs::path program =
      test_finish::write_script(dir_.path() / "ffmpeg",
                                "/usr/bin/ffmpeg \"$@\"; rc=$?\ncase \"$*\" in *libx264*) printf "
                                "'\\000\\000\\000\\010free' >> '" +
                                    f.string() + "';; esac\nexit $rc\n");
  // The wrapper appends only when its arguments name libx264, so probing leaves the source alone.
  // The box is eight bytes, a 32-bit length of 8 and the type "free". Finding exactly this size
  // plus 8 afterwards thus also shows that the encoder ran once.
  const auto size_before = fs::file_size(f);
  finish::FinishRun run;
  run.files = {f.string()};

  finish::make_compat_copies(context(program.string()), run);

  EXPECT_TRUE(run.compat_notes.empty()) << run.compat_notes.front();
  fs::path out = media_.path() / "hi10_H264.mp4";
  EXPECT_EQ(run.files, std::vector<std::string>{out.string()});
  EXPECT_EQ(fs::file_size(f), size_before + 8);
  EXPECT_EQ(probe(out, "v:0", "profile"), "High\n");
  EXPECT_EQ(recording_column("file_path"), out.string());
  EXPECT_THAT(events().back(),
              HasSubstr("无法确认安全原位替换，原录像与兼容片均已保留 | " + out.string()));
}

TEST_F(Compat, TooLittleSpaceRunsNoFfmpeg) {
  fs::path f = copy_in("hevc.mp4");
  {
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    // 1e12 GiB is about 1.07e21 bytes, above the 64-bit limit of about 1.8e19, so the need
    // saturates and no volume can meet it.
    settings->min_free_space_gb = 1e12;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }
  fs::path log = dir_.path() / "runs";
  // The script logs a line whenever it starts, whatever its arguments, so a missing log means that
  // it was not run at all.
  fs::path program = test_finish::write_script(dir_.path() / "ffmpeg",
                                               "echo run >> '" + log.string() + "'\nexit 1\n");
  finish::FinishRun run;
  run.files = {f.string()};
  finish::make_compat_copies(context(program.string()), run);

  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(run.compat_failed);
  EXPECT_EQ(run.compat_notes,
            std::vector<std::string>{
                f.string() + "：兼容转换未完成，原录像保留；磁盘空间不足以安全生成兼容副本。"
                             "可在文件页点击兼容转换"});
  EXPECT_EQ(run.files, std::vector<std::string>{f.string()});
}

// A real volume with less room than a conversion needs, no reserve set:
// the copy is refused before ffmpeg runs and nothing is written there.
TEST_F(Compat, NearlyFullVolumeRefusesTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  // A new namespace inherits shared mounts as shared. Unless the whole tree is made private first,
  // the tmpfs below could also appear in the system's own namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  // 64 MiB: room for the source many times over, yet under the 100 MiB a
  // conversion keeps free besides twice the source.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0)
      << std::strerror(errno);
  const fs::path f = small / "hevc.mp4";
  fs::copy_file(test_media::media("hevc.mp4"), f);
  {
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    // With the reserve at 0 only the fixed part is left, and twice the source plus 100 MiB exceeds
    // 64 MiB for a source of any size.
    settings->min_free_space_gb = 0;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }
  insert_recording(f);
  const std::string sum = test_media::shell_output("sha256sum " + test_media::quoted(f));
  fs::path log = dir_.path() / "runs";
  fs::path program = test_finish::write_script(
      dir_.path() / "ffmpeg", "echo run >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  finish::FinishRun run;
  run.files = {f.string()};
  finish::make_compat_copies(context(program.string()), run);

  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(run.compat_failed);
  ASSERT_EQ(run.compat_notes.size(), 1u);
  EXPECT_THAT(run.compat_notes[0], HasSubstr("磁盘空间不足以安全生成兼容副本"));
  EXPECT_EQ(run.files, std::vector<std::string>{f.string()});
  EXPECT_EQ(listing(small), std::vector<std::string>{"hevc.mp4"});
  EXPECT_EQ(shell_output("sha256sum " + quoted(f)), sum);
  // MNT_DETACH takes the mount away at once even if something still holds it open; a folder with a
  // volume mounted on it cannot be deleted.
  EXPECT_EQ(::umount2(small.c_str(), MNT_DETACH), 0);
}

TEST_F(Compat, FailedConversionLeavesNoTemporaryFile) {
  fs::path f = copy_in("hevc.mp4");
  const std::string sum = test_media::shell_output("sha256sum " + test_media::quoted(f));
  // The loop leaves the last argument in `out`, where ffmpeg's output path stands. Junk is written
  // there before the failing exit, so there is a partial file to remove and an stderr line for the
  // note to quote.
  fs::path program = test_finish::write_script(
      dir_.path() / "ffmpeg",
      "for a; do out=$a; done\nprintf junk > \"$out\"\necho 'Conversion failed!' >&2\nexit 1\n");
  finish::FinishRun run;
  run.files = {f.string()};
  finish::make_compat_copies(context(program.string()), run);
  ASSERT_EQ(run.compat_notes.size(), 1u);
  EXPECT_THAT(run.compat_notes[0], HasSubstr("原录像保留；兼容转换失败（Conversion failed!）。"));
  EXPECT_EQ(listing(media_.path()), std::vector<std::string>{"hevc.mp4"});
  EXPECT_EQ(shell_output("sha256sum " + quoted(f)), sum);
}

TEST_F(Compat, TwoRunsNeverConvertAtTheSameTime) {
  fs::path a = copy_in("hevc.mp4", "a.mp4");
  fs::path b = copy_in("hevc.mp4", "b.mp4");
  fs::path lock_dir = dir_.path() / "converting";
  fs::path log = dir_.path() / "overlaps";
  // mkdir fails when the folder exists, so the folder marks a conversion under way: a second one
  // starting before rmdir logs "overlap". The half-second sleep widens that window. Calls without
  // libx264 skip the marker and may overlap freely.
  fs::path program = test_finish::write_script(
      dir_.path() / "ffmpeg",
      "case \"$*\" in *libx264*) mkdir '" + lock_dir.string() + "' || echo overlap >> '" +
          log.string() + "'; sleep 0.5;; esac\n/usr/bin/ffmpeg \"$@\"; rc=$?\n" +
          "case \"$*\" in *libx264*) rmdir '" + lock_dir.string() + "';; esac\nexit $rc\n");
  finish::FinishRun run_a, run_b;
  run_a.files = {a.string()};
  run_b.files = {b.string()};
  {
    // The jthread joins at the closing brace, so both runs are over before the checks read their
    // results.
    std::jthread other([&] { finish::make_compat_copies(context(program.string()), run_b); });
    finish::make_compat_copies(context(program.string()), run_a);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(run_a.compat_notes.empty());
  EXPECT_TRUE(run_b.compat_notes.empty());
  EXPECT_EQ(probe(a, "v:0", "codec_name"), "h264\n");
  EXPECT_EQ(probe(b, "v:0", "codec_name"), "h264\n");
}

}  // namespace
}  // namespace plumacast
