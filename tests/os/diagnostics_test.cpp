/*
 * Runs fixed texts through redact_text and redact_file_names and compares the complete result, so
 * a leaked detail and an over-eager replacement both fail. Together the cases pin an order of
 * precedence: links are taken out first, a sensitive word in what remains replaces the whole text,
 * and paths are marked only when no such word is found. Text around a mark must come back byte for
 * byte, because the cause of a failure has to stay readable.
 */
#include "plumacast/os/diagnostics.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plumacast/os/thread.hpp"

namespace plumacast::os {
namespace {

// The marks are compared literally, so changing one in the output means changing it here as well.
constexpr const char* kLink = "[链接已隐藏]";
constexpr const char* kSensitive = "[敏感信息已隐藏]";
constexpr const char* kPath = "[本机路径已隐藏]";

struct Case {
  std::string input;
  std::string expected;
};

// Uses EXPECT, so one bad row does not hide the rows after it, and prints the input because every
// row fails at the same source line.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.input), c.expected) << c.input;
}

// These are near misses: "mailto:" has no "//" and so is no link, and "access token" with a space
// is not one of the joined forms that count as sensitive by themselves.
TEST(RedactText, TextsWithoutMatchesComeBackUnchanged) {
  check({
      {"", ""},
      {"录制失败：网络中断，稍后重试", "录制失败：网络中断，稍后重试"},
      {"mailto:x@y (port 8080)", "mailto:x@y (port 8080)"},
      {"access token expired", "access token expired"},
  });
}

// The character that ends a link stays in the output, as the closing bracket and quotes show.
// Full-width punctuation does not end a link: in the second row "，请重试" follows the address without
// a space and disappears with it. Schemes match in either case.
TEST(RedactText, LinksAreHiddenUpToWhiteSpaceBracketsOrQuotes) {
  const std::string L = kLink;
  check({
      {"拉流 https://a.example.com/live.flv?token=abc&x=1 失败", "拉流 " + L + " 失败"},
      {"地址 https://live.example.com/a.flv，请重试", "地址 " + L},
      {"HTTPS://X.COM RTMP://y/z rtsp://q rtmps://r Http://s",
       L + " " + L + " " + L + " " + L + " " + L},
      {"<https://a.b/c>", "<" + L + ">"},
      {"'http://a.b' \"rtmp://c.d\"", "'" + L + "' \"" + L + "\""},
      // Unicode white space ends a link too.
      {"https://a.b/c\u3000后面", L + "\u3000后面"},
      // Every scheme is a link; a bare scheme is no link and no drive.
      {"ftp://host/file", L},
      {"udp://127.0.0.1:5000 srt://h:1 ws://h/x file:///home/a/b.flv",
       L + " " + L + " " + L + " " + L},
      {"https://", "https://"},
  });
}

// There are two kinds of words. Some, such as cookie, webhook and password, hide the text wherever
// they stand; key, sign, signature and token need a ":" or "=" after them, with white space
// allowed between, including U+3000. Case does not matter.
TEST(RedactText, SensitiveWordsHideTheWholeText) {
  const std::vector<std::string> hidden = {
      "Webhook 连接失败，请检查地址和网络",
      "Cookie expired",
      "set-cookie rejected",
      "missing Authorization header",
      "client_secret wrong",
      "PASSWORD required",
      "sessionid missing",
      "密钥错误",
      "accesstoken",
      "access_token=1",
      "ACCESS-TOKEN",
      "authtoken",
      "auth_token",
      "Auth-Token",
      "key = 1",
      "Sign:x",
      "signature=abc",
      "token: x",
      "第二行\nkey\u3000= 1",
  };
  // Equality with the bare mark means nothing else survives. In the last entry the match is on the
  // second line, and the first line goes too.
  for (const auto& text : hidden) EXPECT_EQ(redact_text(text), kSensitive) << text;
  // No word boundary before the word, or no ":"/"=" after it.
  check({
      {"monkey=1", "monkey=1"},
      {"api_key=1", "api_key=1"},
      {"中key=1", "中key=1"},
      {"keyboard: 1", "keyboard: 1"},
      {"signal=9", "signal=9"},
      {"token expired", "token expired"},
  });
}

// Both "token=" and "sign=" would hide the whole text if words were judged before links were taken
// out, and the reader would lose the "已过期" that explains the failure.
TEST(RedactText, ATokenInsideALinkGoesWithTheLinkAndTheRestStaysReadable) {
  EXPECT_EQ(redact_text("回放 https://x.y/z?token=abc&sign=1 已过期"),
            std::string("回放 ") + kLink + " 已过期");
  // A link does not hide a sensitive word outside it.
  EXPECT_EQ(redact_text("https://x.y/z cookie"), kSensitive);
}

// Either slash may follow the drive colon. The path stops before "\r" as well as "\n", so line
// ends survive. In "12:30/每天" a digit stands before the colon, and a drive needs a letter there.
TEST(RedactText, DriveAndNetworkPathsAreHiddenToTheNextSpace) {
  const std::string P = kPath;
  check({
      {"打开 D:\\录像\\a.mp4 失败\n下一行", "打开 " + P + " 失败\n下一行"},
      {"c:/x/y", P},
      {"\\\\server\\share\\x.mp4", P},
      {"第一行\r\n\\\\srv\\a\r\n第三行", "第一行\r\n" + P + "\r\n第三行"},
      {"时间 12:30/每天", "时间 12:30/每天"},
  });
}

TEST(RedactText, AbsolutePosixPathsAreHidden) {
  const std::string P = kPath;
  check({
      {"无法写入 /home/alice/Videos/a.flv：权限不足\n下一行",
       "无法写入 " + P + "：权限不足\n下一行"},
      {"/root/.local/share/x", P},
      {"临时文件 /tmp/plumacast-1/part.ts", "临时文件 " + P},
      {"/media/usb/录像", P},
      {"/mnt/data/x", P},
      {"/run/media/bob/disk/x", P},
      {"文件：/home/a", "文件：" + P},
      {"\"/home/a/b.mp4\"", "\"" + P},
      {"file:///home/a/b", kLink},
      // Any absolute path of two or more components names the machine.
      {"无法写入 /data/rec/a.flv", "无法写入 " + P},
      {"/usr/bin/ffmpeg 退出", P + " 退出"},
      {"/homework/x", P},
      {"/srv/home/x", P},
      {"/HOME/x", P},
      // One component, or not at the start of a path.
      {"a/tmp/b", "a/tmp/b"},
      {"/home", "/home"},
      {"速度 12 MB/s，1/2/3", "速度 12 MB/s，1/2/3"},
      {"a / b / c", "a / b / c"},
  });
}

// What ffmpeg prints when a source or an output fails (ffmpeg 5.1, as
// stored in recordings.error, rooms.last_error and record_fail), and the
// finishing notes: the cause after the link or the path stays readable.
TEST(RedactText, FfmpegFailureLinesAndFinishingNotesKeepTheirCause) {
  const std::string L = kLink, P = kPath;
  check({
      {"[tcp @ 0x560f1351c180] Connection to tcp://127.0.0.1:18899 failed: Connection refused",
       "[tcp @ 0x560f1351c180] Connection to " + L + " failed: Connection refused"},
      {"tcp://127.0.0.1:18899: Connection refused", L + " Connection refused"},
      {"[srt @ 0x556581332180] Connection to srt://127.0.0.1:18899 failed: Input/output error",
       "[srt @ 0x556581332180] Connection to " + L + " failed: Input/output error"},
      {"udp://127.0.0.1:18899: Immediate exit requested", L + " Immediate exit requested"},
      {"[tcp @ 0x55622a348c80] Connection to tcp://127.0.0.1:18899?tcp_nodelay=0 failed: "
       "Connection refused",
       "[tcp @ 0x55622a348c80] Connection to " + L + " failed: Connection refused"},
      {"[rtmp @ 0x55622a348180] Cannot open connection tcp://127.0.0.1:18899?tcp_nodelay=0",
       "[rtmp @ 0x55622a348180] Cannot open connection " + L},
      {"file:///nonexistent/dir/a.flv: No such file or directory",
       L + " No such file or directory"},
      {"/nonexistent/dir/out.flv: No such file or directory", P + " No such file or directory"},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5575b06728c0] stream 1, offset 0x3b7c4: partial file",
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5575b06728c0] stream 1, offset 0x3b7c4: partial file"},
      // A letter, digit or scheme character before "x:/" makes no drive.
      {"ratio:/2 a1:/b x-y:/z", "ratio:/2 a1:/b x-y:/z"},
      {"/home/a/泰萨直播录屏/主播_2026-01-01.mp4：文件过小或为空", P + "：文件过小或为空"},
      {"D:\\录像\\a.mp4：修复片时间轴改变，未采用；转换前后单轨时长改变，原片保留",
       P + "：修复片时间轴改变，未采用；转换前后单轨时长改变，原片保留"},
      {"未找到录制文件：/data/rec/a_%03d.mp3", "未找到录制文件：" + P},
      {"/data/rec/a.mp4：MP4 数据块被截断或长度错误 | /data/rec/b.flv：FFmpeg 完整性检测失败",
       P + "：MP4 数据块被截断或长度错误 | " + P + "：FFmpeg 完整性检测失败"},
      {"Excel 写入失败：/data/rec/主播_商品讲解记录.xlsx：Zip generic error ZIP_ERRNO while "
       "creating the xlsx file.（No space left on device）",
       "Excel 写入失败：" + P +
           "：Zip generic error ZIP_ERRNO while creating the xlsx file.（No space left on "
           "device）"},
  });
}

// A word inside a path counts, unlike one inside a link, so words must be judged before paths are
// replaced.
TEST(RedactText, SensitiveWordAndPathTogetherGiveOnlyTheSensitiveMark) {
  EXPECT_EQ(redact_text("D:\\a\\cookie.txt"), kSensitive);
  EXPECT_EQ(redact_text("/home/a/password.txt"), kSensitive);
}

// Covers a byte that no UTF-8 text contains, a lead byte followed by a space, and a three-byte
// character cut after two bytes. Each is copied as it is, and links and paths beside it are still
// found.
TEST(RedactText, BytesThatAreNotUtf8PassThrough) {
  EXPECT_EQ(redact_text("\xff https://a \xfe"), std::string("\xff ") + kLink + " \xfe");
  EXPECT_EQ(redact_text("\xc3 /tmp/x"), std::string("\xc3 ") + kPath);
  EXPECT_EQ(redact_text("\xe5\xaf"), "\xe5\xaf");
}

// What leaves the machine loses the file names the program made: a pasted
// stream's recording names carry its address with "://" made "___".
TEST(RedactFileNames, RecordingAndExportNamesAreHiddenTheCauseStays) {
  // A name reaches back to the preceding space or quote and ends with its extension, in either
  // case. Words glued to the front, like "已保存", go with it. "mp4" without a dot and the number
  // "1.8.60" are no file names.
  const std::string F = "[文件名已隐藏]";
  const std::vector<Case> cases = {
      {"分段 直播源_https___live.example.com_a_b.flv_2024-05-01_20-00-00_第001段.mp4：文件过小",
       "分段 " + F + "：文件过小"},
      {"已保存抖音_主播_2024-05-01_20-00-00_第%03d段.ts", F},
      {"导出 主播_2024-05-01_20-00-00_商品讲解记录.xlsx 完成", "导出 " + F + " 完成"},
      {"\"x.flv\": Permission denied", "\"" + F + "\": Permission denied"},
      {"清单 a_分段清单.csv 与 b.MP4", "清单 " + F + " 与 " + F},
      {"录制失败：网络中断，稍后重试", "录制失败：网络中断，稍后重试"},
      {"版本 1.8.60 (tsx)", "版本 1.8.60 (tsx)"},
      {"mp4 格式", "mp4 格式"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_file_names(c.input), c.expected) << c.input;
}

TEST(RedactText, ManyThreadsAtOnce) {
  // Declared outside the block, so it outlives the tasks that count into it. Full marks are 8
  // tasks times 50 calls, 400.
  std::atomic<int> right{0};
  {
    os::TaskSet tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.spawn("redact", [&](std::stop_token) {
        for (int k = 0; k < 50; ++k) {
          if (redact_text("x https://a/b /tmp/y") == std::string("x ") + kLink + " " + kPath) {
            ++right;
          }
        }
      });
    }
    ASSERT_TRUE(tasks.wait_idle_for(std::chrono::seconds(10)));
  }
  EXPECT_EQ(right.load(), 400);
}

}  // namespace
}  // namespace plumacast::os
