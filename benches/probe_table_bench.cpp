// How long the connecting check of a pasted stream takes to answer, per
// way a source cuts its bytes, against loopback sources (the pieces table
// of the tests, timed here and never there). Each case runs ROUNDS times;
// the table shows the answer, whether every round gave the expected one,
// and the slowest round, counted from the moment the source had its first
// media to send (a source that waits 3 s before its first byte is timed
// from then).
//
//   plumacast_bench_probe_table [ROUNDS=5]

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/piece_server.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/stream_probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plumacast;
using std::chrono::milliseconds;
using test_support::Piece;
using test_support::PieceScript;

// Gives an empty string when the file cannot be opened.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True only when ffmpeg ran and ended with status 0. The arguments pass through the shell as they
// are.
bool ffmpeg(const std::string& args) {
  return std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds <= 0) return 2;
  char pattern[] = "/tmp/plumacast-probe-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  // Three inputs: a larger FLV with sound to cut pieces from, a very small one so that sending it
  // byte by byte stays short, and an MPEG-TS file. The first failure ends the bench.
  if (!ffmpeg("-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 10 -c:v libx264 "
              "-preset ultrafast -g 25 -c:a aac -f flv " +
              (dir / "big.flv").string()) ||
      !ffmpeg("-f lavfi -i testsrc=size=32x32:rate=25 -t 2 -c:v libx264 -preset ultrafast -g 25 "
              "-f flv " +
              (dir / "tiny.flv").string()) ||
      !ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -preset ultrafast "
              "-f mpegts " +
              (dir / "src.ts").string()))
    return 1;
  const std::string flv = read_all(dir / "big.flv");
  const std::string tiny = read_all(dir / "tiny.flv");
  const std::string ts = read_all(dir / "src.ts");
  // The file header and its script tag.
  const std::size_t head_size =
      13 + 11 +
      ((static_cast<std::size_t>(static_cast<unsigned char>(flv[14])) << 16) |
       (static_cast<std::size_t>(static_cast<unsigned char>(flv[15])) << 8) |
       static_cast<unsigned char>(flv[16])) +
      4;
  // The split falls right after the script tag, so `head` holds no media. With a script payload of
  // 300 bytes it is 13 + 11 + 300 + 4 = 328 bytes long.
  const std::string head = flv.substr(0, head_size);
  const std::string rest = flv.substr(head_size);
  const auto ms = [](int n) { return milliseconds(n); };
  // Builds a script that keeps the default response head. The defaults suit most cases: one case
  // turns `hold` off and one turns `chunked` on.
  const auto body = [](std::vector<Piece> pieces, bool hold = true, bool chunked = false) {
    PieceScript s;
    s.pieces = std::move(pieces);
    s.hold = hold;
    s.chunked = chunked;
    return s;
  };
  const auto playlist = [](std::string text) {
    PieceScript s;
    s.head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
        "Connection: close\r\n";
    s.pieces = {{milliseconds(0), std::move(text)}};
    return s;
  };
  // One row of the table. `script` builds the answer for a given index, which only the master
  // playlist looks at, and `live` is the answer expected from the check.
  struct Case {
    std::string name;
    std::function<PieceScript(int)> script;
    bool live;
    int first_media_ms = 0;  // when the source has media to send
  };
  const std::string segments = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\ns7.ts\n";
  // The byte counts given to substr are upper limits: a file shorter than that is sent whole.
  const std::vector<Case> cases = {
      {"one write",
       [&](int) {
         return body({{ms(0), flv.substr(0, 300'000)}});
       },
       true},
      {"header, then 20 KB",
       [&](int) {
         // The first piece has no media and the second follows 50 ms later, so the clock for this
         // case starts at 50 ms.
         return body({{ms(0), head}, {ms(50), rest.substr(0, 20'000)}});
       },
       true, 50},
      {"header, then 50 KB",
       [&](int) {
         return body({{ms(0), head}, {ms(50), rest.substr(0, 50'000)}});
       },
       true, 50},
      {"header, then 200 KB",
       [&](int) {
         return body({{ms(0), head}, {ms(50), rest.substr(0, 200'000)}});
       },
       true, 50},
      {"chunked, 997-byte chunks",
       [&](int) {
         return body(test_support::cut_into(flv.substr(0, 120'000), 997, ms(2)), true, true);
       },
       true},
      {"trickle, 1 byte per write",
       [&](int) { return body(test_support::cut_into(tiny, 1, ms(1))); }, true},
      {"first byte after 3 s",
       [&](int) {
         return body({{ms(3000), flv.substr(0, 100'000)}});
       },
       true, 3000},
      {"MPEG-TS", [&](int) { return body(test_support::cut_into(ts, 700, ms(5))); }, true},
      {"playlist with segments", [&](int) { return playlist(segments); }, true},
      {"master playlist",
       [&](int i) {
         // Index 0 gives a playlist that only names another one, and later indexes give the one
         // with a segment. The first text alone shows no media.
         return i == 0 ? playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n")
                       : playlist(segments);
       },
       true},
      {"header only, held",
       [&](int) {
         // The same opening bytes as in the streaming cases but nothing after them: a valid FLV
         // header must not be enough to be called live.
         return body({{ms(0), head}});
       },
       false},
      {"header only, closed",
       [&](int) {
         return body({{ms(0), head}}, false);
       },
       false},
      {"404",
       [&](int) {
         PieceScript s;
         s.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
         return s;
       },
       false},
      {"closed without answer",
       [&](int) {
         PieceScript s;
         s.head.clear();
         return s;
       },
       false},
      {"playlist without segments",
       [&](int) { return playlist("#EXTM3U\n#EXT-X-TARGETDURATION:2\n"); }, false},
  };
  fmt::print("{:<28} | {:<9} | {:<7} | {}\n", "source", "expected", "right", "slowest answer");
  bool all = true;
  for (const auto& c : cases) {
    int right = 0;
    double slowest = 0;
    for (int r = 0; r < rounds; ++r) {
      // A new server for each round, so nothing carries over from the one before, and its start is
      // not part of the timed span.
      test_support::PieceServer server(c.script);
      // The URL's ending depends on the case's name: a playlist case needs "playlist" in its name
      // to be asked for as .m3u8.
      const std::string url = server.url(
          c.name.find("playlist") != std::string::npos ? "/live/index.m3u8" : "/live.flv");
      const auto began = std::chrono::steady_clock::now();
      const resolve::StreamProbe p =
          resolve::probe_stream(url, model::Settings{}, {}, resolve::kStreamProbeLimit, true);
      // Takes off the source's own delay: an answer after 3.2 s from the source that waits 3 s
      // counts as 0.2 s. Cases that are not live keep their full time.
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() -
          (c.live ? c.first_media_ms / 1000.0 : 0);
      // Adds 1 when the answer agrees with the expectation. Anything other than `streaming` counts
      // as not live, whatever the reason.
      right += (p.answer == resolve::StreamAnswer::streaming) == c.live;
      slowest = std::max(slowest, took);
    }
    // The 2 s limit binds the live cases only, by their slowest round. Cases that are not live
    // need just the right answer in every round.
    all = all && right == rounds && (!c.live || slowest <= 2.0);
    fmt::print("{:<28} | {:<9} | {}/{:<5} | {:.3f} s\n", c.name, c.live ? "live" : "not live",
               right, rounds, slowest);
  }
  fmt::print("goal (every streaming source live within 2 s, every dead one not live): {}\n",
             all ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The status follows the goal, so a script can use it. Status 1 also stands for a failed setup.
  return all ? 0 : 1;
}
