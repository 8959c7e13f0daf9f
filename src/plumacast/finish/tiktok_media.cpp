/*
 * Decides whether a file holds real video in two halves, with the caller running ffmpeg in
 * between. video_check_args has the progress written to standard error, and
 * progress_has_video_frame searches that same output for a frame count above zero.
 */
#include "plumacast/finish/tiktok_media.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "plumacast/base/text.hpp"

namespace plumacast::finish {
namespace {

std::string_view trim(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal with one optional leading "+", digits only.
bool positive_count(std::string_view s) {
  // from_chars accepts no plus sign, so it is dropped first; a lone "+" is then empty and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // "+12" passes and "000" fails. A number too large for 64 bits sets ec and fails as well.
  return ec == std::errc() && p == s.data() + s.size() && n > 0;
}

}  // namespace

std::vector<std::string> video_check_args(const std::vector<std::string>& before_probing,
                                          const std::vector<std::string>& after_probing,
                                          std::string input) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-nostats"};
  // Order matters to ffmpeg: options before "-i" apply to the input, those after it to the output.
  args.insert(args.end(), before_probing.begin(), before_probing.end());
  for (const char* a : {"-probesize", "10000000", "-analyzeduration", "10000000"})
    args.emplace_back(a);
  args.insert(args.end(), after_probing.begin(), after_probing.end());
  args.emplace_back("-i");
  args.push_back(std::move(input));
  // The first packet of the first real video stream, copied to nowhere,
  // with the progress on standard error.
  for (const char* a : {"-map", "0:V:0", "-an", "-sn", "-dn", "-c:v", "copy", "-frames:v", "1",
                        "-progress", "pipe:2", "-f", "null", "-"})
    args.emplace_back(a);
  return args;
}

std::vector<std::string> check_file_video(const std::filesystem::path& path) {
  // The whitelist keeps a file that refers to other media from making ffmpeg open network
  // addresses. The count is 5 + 2 + 4 + 2 + 14 = 27.
  return video_check_args({"-protocol_whitelist", "file,pipe,crypto"}, {},
                          base::text::lossy_utf8(path.string()));
}

bool progress_has_video_frame(bool exit_ok, std::string_view stderr_bytes) {
  if (!exit_ok) return false;
  const std::string text = base::text::lossy_utf8(stderr_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Warnings share this output, so each line is tested by itself. Trimming removes a carriage
    // return and padding: "frame=   1" yields "1". A last line without a newline is read too.
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view kKey = "frame=";
    if (line.starts_with(kKey) && positive_count(trim(line.substr(kKey.size())))) return true;
  }
  return false;
}

}  // namespace plumacast::finish
