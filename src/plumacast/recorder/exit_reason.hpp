#pragma once
// Why an ffmpeg process ended, as the user reads it: one Chinese sentence
// naming the cause, then ffmpeg's own line without its memory addresses.

#include <string>
#include <string_view>
#include <vector>

namespace plumacast::recorder {

// ffmpeg's line with "[tcp @ 0x55…]" shortened to "[tcp]", an absolute path
// to its file name, runs of blanks made one and separators left at either
// end removed.
std::string clean_ffmpeg_line(std::string_view line);

// The cause a log text names ("连接被拒绝", "直播源返回 404", "超过 15 秒没有数据",
// "磁盘已满", "文件被截断", …), empty when it names none this program knows.
std::string ffmpeg_cause_sentence(std::string_view text);

// Whether a reason says the server refused the connection or answered that
// the stream is not there (404, 403, 410): a stream that ended, unlike a
// time-out or a drop.
bool names_stream_gone(std::string_view reason);

// Whether a reason says the server answered with a container header and no
// media after it (ffmpeg found no stream to record in what it was sent).
bool names_header_only(std::string_view reason);

// Whether a reason says the stream could not be reached or read (refused,
// an error status, a time-out, a reset, an unknown host, an early end).
bool names_connection_failure(std::string_view reason);

// Lines ffmpeg writes because this program stopped it (the stop command or
// an interrupt); they are never why a recording ended.
bool own_stop_line(std::string_view line);

// The reason of an ended process from its last log lines: the cause
// sentence first (`fallback` when the lines name none this program knows),
// then the cleaned lines joined by " | " in brackets. Lines of our own stop
// are left out, so a process that said nothing else has no reason. Every
// text made of ffmpeg's output for a user goes through here.
std::string ffmpeg_exit_reason(const std::vector<std::string>& lines,
                               std::string_view fallback = {});

}  // namespace plumacast::recorder
