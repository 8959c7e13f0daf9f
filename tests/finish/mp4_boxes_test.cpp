// The MP4 structure check on byte tables (one case per message and per rule
// that decides a field) and on real files, against ffprobe.

#include "plumacast/finish/mp4_boxes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "media.hpp"
#include "mp4_bytes.hpp"

namespace plumacast {
namespace {

using namespace test_mp4;
using test_media::media;

// Tests finish::check_mp4_boxes and finish::written_in_fragments from two sides. The fixture's
// tests assemble a file in memory from box helpers, write it through check() and compare either
// the exact error message or the summary fields. The Mp4BoxesOnMedia tests run the same functions
// on media fixtures and take their expectations from tables, from ffprobe's output, or from the
// system's error text. Messages are compared in full, so rewording one in the checker means
// changing it here too.
class Mp4Boxes : public ::testing::Test {
 protected:
  // Each call overwrites the same t.mp4, so a result must be judged on its own bytes and no case
  // sees those of the one before. The file goes to disk because the checker takes a path, not a
  // buffer.
  base::Result<finish::Mp4BoxSummary> check(const std::string& bytes) {
    auto path = dir_.path() / "t.mp4";
    write_file(path, bytes);
    return finish::check_mp4_boxes(path);
  }
  test_support::TempDir dir_;
};

// Wraps from the inside out: each pass makes the previous string the payload of a new trak. With n
// = 6 and an empty inner, the innermost trak is a bare 8-byte header, and the moov around them
// makes seven levels.
std::string nested_traks(int n, std::string inner) {
  for (int i = 0; i < n; ++i) inner = box("trak", inner);
  return inner;
}

TEST_F(Mp4Boxes, EveryMalformedStructureHasItsMessage) {
  const std::string head = ftyp();
  // 5000 units at 1000 per second, a valid 5 s movie. Cases that use it break something else, so
  // the expected message can't come from the movie header.
  const std::string good_moov = box("moov", mvhd(1000, 5000));
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Sizes sit close to the limit they test. A box header takes 8 bytes, so tails of 3 and 7 are
  // incomplete; size field 1 needs 16 bytes, and only 12 are left. An mvhd of 19 bytes is short by
  // one, while 20 bytes suffice for version 0 but not for the wider fields of version 1. The
  // version 2 case has 100 bytes, so length can't be what fails. With neither moov nor mdat, the
  // missing moov is what gets reported. All ones is the format's mark for an unknown duration.
  const Case cases[] = {
      {"tail of 3 bytes", head + good_moov + mdat() + "abc", "MP4 尾部不完整"},
      {"tail of 7 bytes", head + good_moov + mdat() + "abcdefg", "MP4 尾部不完整"},
      {"tail inside moov", head + box("moov", mvhd(1000, 5000) + "xyz12") + mdat(),
       "MP4 尾部不完整"},
      {"size 1 with 12 bytes left", head + good_moov + mdat() + be32(1) + "free" + "abcd",
       "MP4 扩展索引不完整"},
      {"64-bit size below 16", head + good_moov + be32(1) + "free" + be64(12) + "abcd" + mdat(),
       "MP4 数据块被截断或长度错误"},
      {"32-bit size 2", head + good_moov + raw_header(2, "free") + mdat(),
       "MP4 数据块被截断或长度错误"},
      {"32-bit size 7", head + good_moov + raw_header(7, "free") + mdat(),
       "MP4 数据块被截断或长度错误"},
      {"box longer than the file", head + good_moov + raw_header(1000, "mdat") + "data",
       "MP4 数据块被截断或长度错误"},
      {"box longer than its container",
       head + box("moov", raw_header(200, "mvhd") + zeros(92)) + mdat(),
       "MP4 数据块被截断或长度错误"},
      {"seven levels deep", head + box("moov", nested_traks(6, "")) + mdat(), "MP4 容器层级异常"},
      {"short mvhd", head + box("moov", box("mvhd", zeros(19))) + mdat(), "MP4 时长索引不完整"},
      {"mvhd v1 of 20 bytes", head + box("moov", box("mvhd", "\x01" + zeros(19))) + mdat(),
       "MP4 长时长索引不完整"},
      {"mvhd v2", head + box("moov", box("mvhd", "\x02" + zeros(99))) + mdat(),
       "MP4 时长索引版本不支持"},
      {"stsd of 7 bytes",
       head + box("moov", mvhd(1000, 5000) + trak_with(box("stsd", zeros(7)))) + mdat(),
       "MP4 编码索引不完整"},
      {"stsd without its entry",
       head + box("moov", mvhd(1000, 5000) + trak_with(box("stsd", zeros(4) + be32(1) + "1234"))) +
           mdat(),
       "MP4 编码描述不完整"},
      {"entry size 4",
       head +
           box("moov",
               mvhd(1000, 5000) + trak_with(box("stsd", zeros(4) + be32(1) + be32(4) + "avc1"))) +
           mdat(),
       "MP4 编码描述长度错误"},
      {"entry larger than stsd",
       head +
           box("moov", mvhd(1000, 5000) + trak_with(box("stsd", zeros(4) + be32(1) + be32(200) +
                                                                    "avc1" + zeros(20)))) +
           mdat(),
       "MP4 编码描述长度错误"},
      {"avcC of 3 bytes",
       head +
           box("moov", mvhd(1000, 5000) +
                           trak_with(stsd(visual_entry("avc1", box("avcC", "\x01\x64\x00"))))) +
           mdat(),
       "MP4 H264 编码配置不完整"},
      {"no moov", head + mdat(), "MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留"},
      {"neither moov nor mdat", head + box("free", "x"),
       "MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留"},
      {"empty mdat", head + good_moov + mdat(""), "MP4 没有有效媒体数据"},
      {"mdat only inside moov", head + box("moov", mvhd(1000, 5000) + mdat()),
       "MP4 没有有效媒体数据"},
      {"duration all ones", head + box("moov", mvhd(1000, 0xFFFFFFFF)) + mdat(),
       "MP4 没有有效播放时长"},
      {"64-bit duration all ones", head + box("moov", mvhd_v1(1000, ~std::uint64_t{0})) + mdat(),
       "MP4 没有有效播放时长"},
      {"timescale 0", head + box("moov", mvhd(0, 5000)) + mdat(), "MP4 没有有效播放时长"},
      {"no mvhd", head + box("moov", box("free")) + mdat(), "MP4 没有有效播放时长"},
  };
  for (const auto& c : cases) {
    auto r = check(c.bytes);
    // ASSERT rather than EXPECT: the next line reads error(), which has a meaning only when the
    // check failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST_F(Mp4Boxes, SummaryFieldsFollowTheBoxes) {
  // Two video tracks: the later stsd wins; its avcC gives the profile.
  auto two_video = ftyp() +
                   box("moov", mvhd_v1(90000, 900000) + trak_with(stsd(visual_entry("hvc1"))) +
                                   trak_with(stsd(visual_entry("avc1", avcc(77)))) +
                                   trak_with(stsd(sample_entry("mp4a", zeros(28))))) +
                   mdat();
  auto r = check(two_video);
  ASSERT_TRUE(r) << r.error().message;
  // The hvc1 track comes first in the moov, so this fails if the first video track is kept instead
  // of the last.
  EXPECT_EQ(r->video_codec, "avc1");
  EXPECT_EQ(r->audio_codec, "mp4a");
  EXPECT_TRUE(r->has_avc_config);
  EXPECT_EQ(r->avc_profile, 77);
  // 900000 units / 90000 per second = 10 s, read from the 64-bit duration of a version 1 mvhd.
  EXPECT_DOUBLE_EQ(r->duration_secs, 10.0);
  EXPECT_TRUE(r->has_movie_index && r->has_media_data);
  EXPECT_FALSE(r->fragmented || r->fragments_closed);

  // An avc1 entry of 86 bytes has no room for avcC; an empty stsd records nothing.
  auto short_entry =
      ftyp() +
      box("moov", mvhd(1000, 1000) + trak_with(stsd(sample_entry("avc1", zeros(78)))) +
                      trak_with(box("stsd", zeros(8)))) +
      mdat();
  r = check(short_entry);
  ASSERT_TRUE(r) << r.error().message;
  // The codec comes from the entry's own type, so it is recorded even though the entry ends after
  // its 8 + 78 bytes.
  EXPECT_EQ(r->video_codec, "avc1");
  EXPECT_FALSE(r->has_avc_config);
  // The second track's stsd has 8 payload bytes with an entry count of 0. That is valid, unlike
  // the 7-byte stsd in the malformed cases.
  EXPECT_FALSE(r->audio_codec);

  // A top-level box with size field 0 runs to the end of the file; a 64-bit mdat counts.
  r = check(ftyp() + box("moov", mvhd(1000, 1000)) + box64("mdat", "x") + raw_header(0, "free") +
            "anything at all, even a broken header: " + raw_header(3, "moov"));
  // The trailing moov header with size 3 would be an error if it were parsed; success shows the
  // free box swallowed it.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_media_data);
  // Unknown codes change nothing; the later mvhd overwrites the earlier.
  r = check(ftyp() +
            box("moov",
                mvhd(1000, 1000) + mvhd(10, 25) + trak_with(stsd(sample_entry("tx3g", zeros(8))))) +
            mdat());
  ASSERT_TRUE(r) << r.error().message;
  // 25 / 10 = 2.5 s from the second mvhd; the first would have given 1.0.
  EXPECT_DOUBLE_EQ(r->duration_secs, 2.5);
  EXPECT_FALSE(r->video_codec || r->audio_codec);
}

TEST_F(Mp4Boxes, FragmentsAndTheirClosingIndex) {
  // An mfro holds 4 bytes of version and flags, then the size of the whole mfra that encloses it.
  // The size is a parameter so that a case can state a wrong one.
  auto mfro_of = [](std::uint32_t mfra_size) { return box("mfro", zeros(4) + be32(mfra_size)); };
  auto frag = ftyp() + box("moov", mvhd(1000, 0) + box("mvex", box("trex", zeros(24)))) + mdat() +
              box("moof", box("mfhd", zeros(8))) + mdat();
  // 8 for the mfra header, 24 for the tfra (8 + 16) and 16 for the mfro (8 + 4 + 4): 48 bytes, the
  // true size. Changing the tfra payload means changing this sum.
  auto mfra = box("mfra", box("tfra", zeros(16)) + mfro_of(8 + 24 + 16));
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;
  };
  // fragments_closed needs an mfra that ends the file and whose mfro states its real size. The
  // variants break one condition each: 40 stated instead of 48, a free box after the mfra, and an
  // mfra of 16 bytes whose 8-byte payload can't hold a 16-byte mfro.
  const Case cases[] = {
      {"stopped", frag + mfra, true},
      {"killed", frag, false},
      {"mfro with another size", frag + box("mfra", box("tfra", zeros(16)) + mfro_of(40)), false},
      {"mfra not last", frag + mfra + box("free"), false},
      {"mfra too small for mfro", frag + box("mfra", zeros(8)), false},
  };
  for (const auto& c : cases) {
    auto r = check(c.bytes);
    // An unclosed recording is still a valid file: the check succeeds and only the flag differs.
    // The mvhd duration of 0 is accepted here too and comes back as 0.0.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_TRUE(r->fragmented) << c.name;
    EXPECT_EQ(r->duration_secs, 0.0) << c.name;
    EXPECT_EQ(r->fragments_closed, c.closed) << c.name;
  }
}

// ffprobe's view of a file: per stream type the code tag and profile name,
// and whether the demuxer met a moof box.
struct Probe {
  // A tag stays empty when the file has no stream of that type, which lines up with value_or("")
  // on the checker's optional codecs.
  std::string video_tag, video_profile, audio_tag;
  bool moof = false;
};

Probe ffprobe(const std::filesystem::path& file) {
  Probe p;
  auto json = nlohmann::json::parse(test_media::shell_output(
      "ffprobe -v error -show_entries stream=codec_type,codec_tag_string,profile -of json " +
      test_media::quoted(file)));
  for (const auto& s : json["streams"]) {
    if (s["codec_type"] == "video") {
      p.video_tag = s["codec_tag_string"];
      // Falls back to an empty string when ffprobe lists no profile for the stream.
      p.video_profile = s.value("profile", "");
    }
    if (s["codec_type"] == "audio") p.audio_tag = s["codec_tag_string"];
  }
  // The trace goes to stderr, hence 2>&1 before the pipe. grep -c prints the number of matching
  // lines, so "0\n" means no moof was met.
  p.moof = test_media::shell_output("ffprobe -v trace " + test_media::quoted(file) +
                                    " 2>&1 | grep -c \"type:'moof'\"") != "0\n";
  return p;
}

TEST(Mp4BoxesOnMedia, AgreesWithFfprobe) {
  struct Case {
    const char* file;
    int profile;  // of avcC, or -1 for none
    bool closed;
  };
  const Case cases[] = {
      {"av.mp4", 100, false},          {"av_faststart.mp4", 100, false},
      {"av_noaudio.mp4", 100, false},  {"hevc.mp4", -1, false},
      {"hi10.mp4", 110, false},        {"hi444.mp4", 244, false},
      {"frag_stopped.mp4", 100, true}, {"frag_killed.mp4", 100, false},
  };
  // Links the number stored in avcC to the name ffprobe prints. A new fixture with another profile
  // needs an entry, or at() below throws.
  const std::map<int, std::string> profile_names = {
      {100, "High"}, {110, "High 10"}, {244, "High 4:4:4 Predictive"}};
  for (const auto& c : cases) {
    auto r = finish::check_mp4_boxes(test_media::media(c.file));
    ASSERT_TRUE(r) << c.file << ": " << r.error().message;
    auto p = ffprobe(test_media::media(c.file));
    EXPECT_EQ(r->video_codec.value_or(""), p.video_tag) << c.file;
    EXPECT_EQ(r->audio_codec.value_or(""), p.audio_tag) << c.file;
    EXPECT_EQ(r->fragmented, p.moof) << c.file;
    EXPECT_EQ(r->fragments_closed, c.closed) << c.file;
    EXPECT_EQ(r->has_avc_config, c.profile >= 0) << c.file;
    if (c.profile >= 0) {
      EXPECT_EQ(r->avc_profile, c.profile) << c.file;
      // Checks the table itself: the number must match the checker above, and its name must match
      // ffprobe here.
      EXPECT_EQ(profile_names.at(c.profile), p.video_profile) << c.file;
    }
  }
  auto plain = finish::check_mp4_boxes(test_media::media("av.mp4"));
  ASSERT_TRUE(plain);
  // Probe carries no duration, so the length is checked once against the fixture's known 10.3 s,
  // give or take 50 ms.
  EXPECT_NEAR(plain->duration_secs, 10.3, 0.05);
}

// A recording cut inside its last media box fails the check either way;
// whether it was written in fragments is still known from the boxes before
// the cut.
TEST(Mp4BoxesOnMedia, FragmentsAreKnownBeforeTheCut) {
  // av.ts is not an MP4 at all and must simply answer false.
  const std::pair<const char*, bool> cases[] = {
      {"frag_cut.mp4", true},       {"frag_killed.mp4", true}, {"frag_stopped.mp4", true},
      {"faststart_cut.mp4", false}, {"av.mp4", false},         {"av.ts", false},
  };
  for (const auto& [file, fragmented] : cases)
    EXPECT_EQ(finish::written_in_fragments(media(file)), fragmented) << file;
  // One fragmented and one plain file, cut alike, give the same message; the error alone can't
  // tell them apart.
  for (const char* cut : {"frag_cut.mp4", "faststart_cut.mp4"}) {
    auto r = finish::check_mp4_boxes(test_media::media(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().message, "MP4 数据块被截断或长度错误") << cut;
  }
  // A file that can't be opened also answers false, while check_mp4_boxes reports an error for the
  // same path.
  EXPECT_FALSE(finish::written_in_fragments("/nonexistent/x.mp4"));
}

TEST(Mp4BoxesOnMedia, OpenErrorsAreTheSystemsMessage) {
  auto r = finish::check_mp4_boxes("/nonexistent/x.mp4");
  ASSERT_FALSE(r);
  // The expected text is asked from the library instead of spelled out, since its wording differs
  // between platforms.
  EXPECT_EQ(r.error().message, std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace plumacast
