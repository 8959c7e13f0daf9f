/*
 * Reduces ffmpeg's log lines to a reason a user can read. Each line is cleaned of paths, context
 * addresses and spare blanks, the remaining lines are joined, and the joined text is searched for
 * known phrases that map to one Chinese sentence. The names_* tests search a finished reason in
 * the same way, which works because the reason keeps ffmpeg's English words in its brackets.
 * Phrases are matched in lower case, and the sentences double as the values those tests compare.
 */
#include "plumacast/recorder/exit_reason.hpp"

#include <fmt/format.h>

#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::recorder {

namespace {

bool reason_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool reason_edge_separator(char c) {
  return c == ' ' || c == '\t' || c == '|' || c == ':' || c == ',' || c == ';';
}

// The caller must pass text already in lower case; the phrases are written that way.
bool reason_has(std::string_view lower, std::string_view part) {
  return lower.find(part) != std::string_view::npos;
}

// "server returned 404", "http error 404", "404 not found" and the like.
bool reason_names_status(std::string_view lower, std::string_view code) {
  // The prefix must stand directly before the code, so a 404 inside a size or a time does not
  // count as a status.
  for (std::string_view prefix : {"server returned ", "http error ", "http "}) {
    if (reason_has(lower, std::string(prefix) + std::string(code))) return true;
  }
  return false;
}

// Where an absolute path that starts at `i` ends: before ": ", a quote,
// ", " or the end of the line (a path may hold blanks).
std::size_t path_end(std::string_view line, std::size_t i) {
  std::size_t end = line.size();
  for (std::string_view stop : {": ", "'", "\"", ", "}) {
    const auto at = line.find(stop, i);
    if (at != std::string_view::npos) end = std::min(end, at);
  }
  return end;
}

bool path_starts(std::string_view line, std::size_t i) {
  if (line[i] != '/' || i + 1 >= line.size() || line[i + 1] == '/' || line[i + 1] == ' ')
    return false;
  if (i == 0) return true;
  const char before = line[i - 1];
  return before == ' ' || before == '\'' || before == '"' || before == '(' || before == '=' ||
         before == '[';
}

}  // namespace

std::string clean_ffmpeg_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    // An absolute path names this machine's folders: its file name is enough.
    if (path_starts(line, i)) {
      const std::size_t end = path_end(line, i);
      const std::string_view path = line.substr(i, end - i);
      const auto slash = path.rfind('/');
      // A lone "/" has no file name to shorten to and is copied as an ordinary character.
      // Otherwise "/home/u/a.mp4: No space left on device" becomes "a.mp4: No space left on
      // device".
      if (slash != 0 || path.size() > 1) {
        out.append(path.substr(slash + 1));
        i = end;
        continue;
      }
    }
    // " @ 0x" followed by hex digits: the address of ffmpeg's context.
    if (line.compare(i, 5, " @ 0x") == 0) {
      std::size_t j = i + 5;
      while (j < line.size() && reason_hex_digit(line[j])) ++j;
      // At least one hex digit must follow, or the text is kept. "[tcp @ 0x55aa] Connection
      // refused" resumes at the bracket and gives "[tcp] Connection refused".
      if (j > i + 5) {
        i = j;
        continue;
      }
    }
    const char c = line[i] == '\t' || line[i] == '\r' || line[i] == '\n' ? ' ' : line[i];
    // Drops a blank at the start or after another blank, so tabs and line ends, already turned
    // into blanks, fold as well.
    if (c == ' ' && (out.empty() || out.back() == ' ')) {
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  std::size_t begin = 0;
  while (begin < out.size() && reason_edge_separator(out[begin])) ++begin;
  // Stops at begin, so a line made only of separators yields an empty string, which
  // ffmpeg_exit_reason skips.
  std::size_t end = out.size();
  while (end > begin && reason_edge_separator(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

// The order of the tests ranks the causes, not the order of the lines: text holding both
// "Connection reset" and "HTTP error 404" gives the 404 sentence.
std::string ffmpeg_cause_sentence(std::string_view text) {
  const std::string lower = resolve::text::ascii_lower(text);
  if (reason_has(lower, "no space left on device") || reason_has(lower, "disk quota exceeded"))
    return "磁盘已满";
  if (reason_has(lower, "connection refused")) return "连接被拒绝";
  for (std::string_view code : {"404", "403", "410", "401", "500", "502", "503", "504"}) {
    if (reason_names_status(lower, code)) return fmt::format("直播源返回 {}", code);
  }
  // The seconds come from the recorder's own limit, not from the log, so every time-out phrase
  // reads the same.
  if (reason_has(lower, "timed out") || reason_has(lower, "timeout"))
    return fmt::format("超过 {} 秒没有数据", kSilentSourceLimit.count());
  if (reason_has(lower, "connection reset")) return "连接被直播源重置";
  if (reason_has(lower, "broken pipe")) return "连接已断开";
  if (reason_has(lower, "failed to resolve hostname") ||
      reason_has(lower, "name or service not known") ||
      reason_has(lower, "temporary failure in name resolution"))
    return "无法解析直播源地址";
  if (reason_has(lower, "network is unreachable") || reason_has(lower, "no route to host"))
    return "网络不可达";
  if (reason_has(lower, "moov atom not found") || reason_has(lower, "truncat")) return "文件被截断";
  // A stream cut in the middle of a tag: the read fails with EIO.
  if (reason_has(lower, "input/output error")) return "直播源连接中断";
  if (reason_has(lower, "end of file") || reason_has(lower, "stream ends prematurely"))
    return "直播源提前结束";
  // Bytes that are no stream: no codec can be found, so no header can be
  // written.
  if (reason_has(lower, "invalid data found") || reason_has(lower, "could not write header") ||
      reason_has(lower, "could not find codec parameters") || reason_has(lower, "unknown format") ||
      reason_has(lower, "invalid argument"))
    return "直播源数据无法识别";
  return "";
}

// Compares whole sentences, so a change of wording in ffmpeg_cause_sentence must be made here too.
bool names_stream_gone(std::string_view reason) {
  const std::string sentence = ffmpeg_cause_sentence(reason);
  return sentence == "连接被拒绝" || sentence == "直播源返回 404" || sentence == "直播源返回 403" ||
         sentence == "直播源返回 410";
}

// Looks for the raw phrase because its sentence, "直播源数据无法识别", also covers other errors.
bool names_header_only(std::string_view reason) {
  return reason_has(resolve::text::ascii_lower(reason), "could not find codec parameters");
}

// Works by exclusion: a new sentence added to ffmpeg_cause_sentence counts as a connection failure
// unless it is listed here.
bool names_connection_failure(std::string_view reason) {
  const std::string sentence = ffmpeg_cause_sentence(reason);
  return !sentence.empty() && sentence != "磁盘已满" && sentence != "文件被截断" &&
         sentence != "直播源数据无法识别";
}

bool own_stop_line(std::string_view line) {
  const std::string lower = resolve::text::ascii_lower(line);
  return reason_has(lower, "immediate exit requested") ||
         reason_has(lower, "exiting normally, received signal") ||
         reason_has(lower, "received > 3 system signals") || reason_has(lower, "received signal") ||
         reason_has(lower, "[q] command received");
}

std::string ffmpeg_exit_reason(const std::vector<std::string>& lines, std::string_view fallback) {
  std::string joined;
  for (const auto& l : lines) {
    // Tested on the raw line before cleaning, so our own stop adds nothing to the reason and
    // cannot pick its cause.
    if (own_stop_line(l)) continue;
    const std::string cleaned = clean_ffmpeg_line(l);
    // ffmpeg's note that it folded repeats says nothing of the cause.
    if (cleaned.empty() || cleaned.starts_with("Last message repeated")) continue;
    if (!joined.empty()) joined += " | ";
    joined += cleaned;
  }
  if (joined.empty()) return "";
  std::string sentence = ffmpeg_cause_sentence(joined);
  // The fallback is used only when some line remained; with no lines left the reason is empty even
  // if a fallback was given.
  if (sentence.empty()) sentence = fallback;
  // With neither a known cause nor a fallback, the cleaned lines stand alone without brackets.
  if (sentence.empty()) return joined;
  return fmt::format("{}（{}）", sentence, joined);
}

}  // namespace plumacast::recorder
