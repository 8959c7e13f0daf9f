// What a user reads of an ended ffmpeg: the cause first in Chinese, then
// ffmpeg's line without its memory addresses or trailing separators.

#include "plumacast/recorder/exit_reason.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::recorder {
namespace {

TEST(ExitReason, CauseSentenceFirstThenTheCleanedLine) {
  struct Case {
    std::vector<std::string> lines;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"[tcp @ 0x55d4c1a2b3c0] Connection to tcp://127.0.0.1:9 failed: Connection refused",
        "http://127.0.0.1:9/live.flv: Connection refused | "},
       "连接被拒绝（[tcp] Connection to tcp://127.0.0.1:9 failed: Connection refused | "
       "http://127.0.0.1:9/live.flv: Connection refused）"},
      {{"[http @ 0x7f00aa] HTTP error 404 Not Found", "x.flv: Server returned 404 Not Found | "},
       "直播源返回 404（[http] HTTP error 404 Not Found | x.flv: Server returned 404 Not Found）"},
      {{"x.flv: Server returned 403 Forbidden (access denied)"},
       "直播源返回 403（x.flv: Server returned 403 Forbidden (access denied)）"},
      {{"x.flv: Server returned 4XX Client Error, but not one of 40{0,1,3,4}",
        "HTTP error 410 Gone"},
       "直播源返回 410（x.flv: Server returned 4XX Client Error, but not one of 40{0,1,3,4} | "
       "HTTP error 410 Gone）"},
      {{"http://h/live.flv: Connection timed out"},
       "超过 15 秒没有数据（http://h/live.flv: Connection timed out）"},
      {{"[mp4 @ 0x1] Error writing trailer: No space left on device"},
       "磁盘已满（[mp4] Error writing trailer: No space left on device）"},
      {{"[mov,mp4,m4a,3gp,3g2,mj2 @ 0xabc] moov atom not found"},
       "文件被截断（[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found）"},
      // A line naming no known cause is kept as it is, cleaned.
      {{"[flv @ 0xdeadBEEF]   Packet mismatch 123  ::"}, "[flv] Packet mismatch 123"},
      // Our own stop's words are no cause.
      {{"Immediate exit requested"}, ""},
      {{"Exiting normally, received signal 2.", "[tcp @ 0x9] Connection refused"},
       "连接被拒绝（[tcp] Connection refused）"},
      // "@ 0x" without digits is text, not an address.
      {{"sent to user @ 0x"}, "sent to user @ 0x"},
      // A stream cut in the middle of a tag.
      {{"[flv @ 0x5581] Packet mismatch 9 11 170", "http://h/live.flv: Input/output error"},
       "直播源连接中断（[flv] Packet mismatch 9 11 170 | http://h/live.flv: Input/output error）"},
      {{"[in#0/flv @ 0x55] Error during demuxing: Input/output error"},
       "直播源连接中断（[in#0/flv] Error during demuxing: Input/output error）"},
      // Bytes that are no stream, and the folders of this machine.
      {{"[flv @ 0x1] Could not find codec parameters for stream 0",
        "[out#0/mp4 @ 0x2] Could not write header (incorrect codec parameters ?): Invalid argument",
        "Error opening output '/home/u/视频/主播 甲/a_第001段.mp4': Invalid argument"},
       "直播源数据无法识别（[flv] Could not find codec parameters for stream 0 | [out#0/mp4] Could "
       "not write header (incorrect codec parameters ?): Invalid argument | Error opening output "
       "'a_第001段.mp4': Invalid argument）"},
      {{"/tmp/x/rnd.flv: Invalid data found when processing input"},
       "直播源数据无法识别（rnd.flv: Invalid data found when processing input）"},
      {{"[http @ 0x3] Stream ends prematurely at 1024, should be 4096"},
       "直播源提前结束（[http] Stream ends prematurely at 1024, should be 4096）"},
      {{"[q] command received. Exiting."}, ""},
      // A header and nothing after it; the note of folded repeats is left out.
      {{"[http @ 0x5] Stream ends prematurely at 321, should be 18446744073709551615",
        "    Last message repeated 2 times", "http://h/live.flv: could not find codec parameters"},
       "直播源提前结束（[http] Stream ends prematurely at 321, should be 18446744073709551615 | "
       "http://h/live.flv: could not find codec parameters）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg_exit_reason(c.lines), c.reason) << c.lines.front();
  }
  // A cause this program does not know is said in Chinese when one is given.
  EXPECT_EQ(ffmpeg_exit_reason({"[flv @ 0x9] Packet mismatch 1 |"}, "录制进程异常退出"),
            "录制进程异常退出（[flv] Packet mismatch 1）");
  EXPECT_EQ(ffmpeg_exit_reason({"Immediate exit requested"}, "录制进程异常退出"), "");
  EXPECT_EQ(clean_ffmpeg_line("/"), "/");
  EXPECT_EQ(clean_ffmpeg_line("tcp://127.0.0.1:9/live: x"), "tcp://127.0.0.1:9/live: x");
}

}  // namespace
}  // namespace plumacast::recorder
