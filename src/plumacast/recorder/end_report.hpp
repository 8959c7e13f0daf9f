#pragma once
// What a finished recording says of itself: the final status word its row
// keeps, the event and notification of its end, and the text a Douyin
// recording that could not recover keeps. Words only, so every end reads
// the same whichever path reached it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plumacast::recorder {

// The final status word of a recording.
struct FinalWordInput {
  bool usable = false;
  bool clean_end = false;
  std::uint32_t forced_parts = 0;
  std::string integrity_summary;
  bool duration_limit_stop = false;
  bool low_space_stop = false;
  bool give_up = false;
};
std::string final_status_word(const FinalWordInput& in);

// The end-of-session event and notification.
struct EndReportInput {
  std::string room_name;
  bool douyin = false;
  std::size_t final_files = 0;
  bool interrupted = false;
  std::string final_word;
  bool clean_end = false;
  std::uint32_t forced_parts = 0;
  std::string integrity_summary;
  bool duration_limit_stop = false;
  std::string size_text;
  std::uint32_t disconnect_count = 0;
  std::string last_error;
};
struct EndReport {
  std::string key;  // "complete" or "fail"
  std::string title;
  std::string body;
  std::string level;
  std::string event;
};
EndReport end_report(const EndReportInput& in);

// What a Douyin recording that could not recover keeps, for its error.
std::string douyin_interrupted_text(std::size_t final_files, std::uint64_t media_us,
                                    std::string_view last_error, bool automatic);

}  // namespace plumacast::recorder
