// The check that a pasted stream address answers, against sources served on
// 127.0.0.1: what streams, what says the stream is gone, and what only
// stays silent.

#include "plumacast/resolve/stream_probe.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/flv_source.hpp"
#include "../support/loopback.hpp"
#include "../support/piece_server.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/resolve/net.hpp"

namespace plumacast::resolve {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string. The FLV helpers below index into the result
// without checking its length, so the test asserts first that each file was made.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file header and its script tag: what a server sends before media.
std::size_t flv_head_size(const std::string& d) {
  // FLV stores a tag's data size as three bytes, highest first: 00 01 2C is 300. The casts keep
  // bytes from 0x80 up from turning negative when char is signed.
  const auto be24 = [&](std::size_t at) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(d[at])) << 16) |
           (static_cast<std::size_t>(static_cast<unsigned char>(d[at + 1])) << 8) |
           static_cast<unsigned char>(d[at + 2]);
  };
  // The 9-byte file header and the 4-byte size field that follows it; the first tag starts here.
  std::size_t at = 13;
  // Type 18 is script data. A tag is 11 bytes of header, its data, and 4 bytes that repeat its
  // size, so a script tag with 300 bytes of data puts the end of the head at 13 + 11 + 300 + 4 =
  // 328. Without such a tag the head ends at 13.
  if (d[at] == 18) at += 11 + be24(at + 1) + 4;
  return at;
}

// The next tag from `at`, whole.
std::size_t flv_tag_end(const std::string& d, std::size_t at) {
  const std::size_t size = (static_cast<std::size_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
                           (static_cast<std::size_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
                           static_cast<unsigned char>(d[at + 3]);
  // `at` must be the first byte of a tag, and the result is the first byte of the next one. Calls
  // can therefore be nested: two of them from the end of the head step over both configuration
  // tags.
  return at + 11 + size + 4;
}

// Two seconds at 25 frames a second, so 50 frames of video without sound. -y lets ffmpeg replace
// an existing file instead of asking. False means that the run could not be carried out or that
// ffmpeg reported an error.
bool make_test_ts(const std::filesystem::path& out) {
  os::Command cmd("/usr/bin/ffmpeg");
  cmd.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
            "-f", "mpegts", out.string()});
  os::CaptureOptions options;
  options.timeout = std::chrono::seconds(120);
  auto done = os::run_capture(std::move(cmd), options);
  return done && done->status.success();
}

// The answer whatever way a source cuts its bytes: every case that streams
// is live, every one that does not says why.
TEST(StreamProbe, LiveInPiecesOfAnySizeAndDeadSaysWhy) {
  using test_support::Piece;
  using test_support::PieceScript;
  test_support::TempDir dir;
  ASSERT_TRUE(test_support::make_test_flv(dir.path() / "big.flv", 10, "640x360"));
  ASSERT_TRUE(test_support::make_test_flv(dir.path() / "tiny.flv", 2, "32x32", false));
  ASSERT_TRUE(make_test_ts(dir.path() / "src.ts"));
  const std::string flv = read_all(dir.path() / "big.flv");
  // Sent below at one byte a millisecond, which brings at most about 5000 bytes within that case's
  // 5 s. The picture is small so that the first media lies within them.
  const std::string tiny = read_all(dir.path() / "tiny.flv");
  const std::string ts = read_all(dir.path() / "src.ts");
  const std::size_t head_size = flv_head_size(flv);
  const std::string head = flv.substr(0, head_size);
  const std::string rest = flv.substr(head_size);
  // substr gives less without complaint when the text is too short, and the 200 KB case would then
  // not send what its name says.
  ASSERT_GT(rest.size(), 200'000u);
  // ffmpeg writes the decoders' configuration (H.264, then AAC) first: a
  // server that has no media yet sends only these with the header.
  const std::string configuration =
      flv.substr(head_size, flv_tag_end(flv, flv_tag_end(flv, head_size)) - head_size);
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  // Held open by default, as a live source does not end by itself. The script keeps its own
  // default head, which only the playlist and the error cases replace.
  const auto body = [](std::vector<Piece> pieces, bool hold = true, bool chunked = false) {
    PieceScript s;
    s.pieces = std::move(pieces);
    s.hold = hold;
    s.chunked = chunked;
    return s;
  };
  // Like the 404 head below, this leaves out the empty line that ends the headers. It gives no
  // length either, so the text lasts until the connection closes.
  const std::string playlist_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nConnection: close\r\n";
  const auto playlist = [&](std::string text) {
    PieceScript s;
    s.head = playlist_head;
    s.pieces = {{ms(0), std::move(text)}};
    return s;
  };
  // Has no #EXT-X-ENDLIST, which in HLS means that more segments may follow: the mark of a live
  // playlist.
  const std::string segments =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:2.0,\nseg7.ts\n#EXTINF:2.0,\nseg8.ts\n";

  struct Case {
    std::string name;
    std::function<PieceScript(int)> script;  // empty: nothing listens
    StreamAnswer answer;
    std::string cause;  // checked when not empty
    // The expected causes that speak of 2 秒 go with this default; a case with a limit of its own
    // would need another text.
    std::chrono::milliseconds limit{2000};
  };
  std::vector<Case> cases = {
      {"one write",
       [&](int) {
         return body({{ms(0), flv.substr(0, 300'000)}});
       },
       StreamAnswer::streaming, ""},
      {"header, then 20 KB",
       [&](int) {
         return body({{ms(0), head}, {ms(50), rest.substr(0, 20'000)}});
       },
       StreamAnswer::streaming, ""},
      {"header, then 50 KB",
       [&](int) {
         return body({{ms(0), head}, {ms(50), rest.substr(0, 50'000)}});
       },
       StreamAnswer::streaming, ""},
      {"header, then 200 KB",
       [&](int) {
         return body({{ms(0), head}, {ms(50), rest.substr(0, 200'000)}});
       },
       StreamAnswer::streaming, ""},
      {"chunked, pieces cut across tags",
       [&](int) {
         // Pieces of 997 bytes fall across tag headers and data alike. The 120,000 bytes make 121
         // pieces, the last of 360 bytes, spread over about a quarter of a second.
         return body(test_support::cut_into(flv.substr(0, 120'000), 997, ms(2)), true, true);
       },
       StreamAnswer::streaming, ""},
      {"chunked, header then one large chunk",
       [&](int) {
         return body({{ms(0), head}, {ms(30), rest.substr(0, 90'000)}}, true, true);
       },
       StreamAnswer::streaming, ""},
      {"trickle, one byte at a time",
       [&](int) { return body(test_support::cut_into(tiny, 1, ms(1))); }, StreamAnswer::streaming,
       "", std::chrono::milliseconds(5000)},
      {"first byte after 3 s",
       [&](int) {
         // Three seconds of silence exceed the default limit of two, so the case brings its own of
         // five. A slow start within the limit still counts as streaming.
         return body({{ms(3000), flv.substr(0, 100'000)}});
       },
       StreamAnswer::streaming, "", std::chrono::milliseconds(5000)},
      {"MPEG-TS", [&](int) { return body(test_support::cut_into(ts, 700, ms(5))); },
       StreamAnswer::streaming, ""},
      {"playlist with live segments", [&](int) { return playlist(segments); },
       StreamAnswer::streaming, ""},
      {"master playlist, its stream lists segments",
       [&](int i) {
         // The argument tells the requests apart: number 0 gets the master playlist, any later one
         // the list that its entry low/index.m3u8 points to.
         return i == 0 ? playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n")
                       : playlist(segments);
       },
       StreamAnswer::streaming, ""},
      {"header only, held open",
       [&](int) {
         return body({{ms(0), head}});
       },
       StreamAnswer::silent, "直播源只返回了文件头，2 秒内没有媒体数据"},
      {"header and decoder configuration only, held open",
       [&](int) {
         // The configuration comes in whole, well-formed video and audio tags, yet it must not
         // pass for media: the answer and the cause are those of the bare header.
         return body({{ms(0), head}, {ms(20), configuration}});
       },
       StreamAnswer::silent, "直播源只返回了文件头，2 秒内没有媒体数据"},
      {"header only, then closed",
       [&](int) {
         // The same bytes as in the held case, but the connection ends, so the cause names that
         // instead of the time that ran out.
         return body({{ms(0), head}}, false);
       },
       StreamAnswer::silent, "直播源只返回了文件头就结束了连接"},
      {"header, then bytes that are no FLV tag",
       [&](int) {
         // 0x55 is 85, while the FLV tag types are 8, 9 and 18. The 64 bytes are more than a tag
         // header needs, so the probe has enough to judge.
         return body({{ms(0), head}, {ms(10), std::string(64, '\x55')}});
       },
       StreamAnswer::silent, "直播源数据无法识别"},
      {"404",
       [&](int) {
         PieceScript s;
         s.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n";
         return s;
       },
       StreamAnswer::ended, "直播源返回 404"},
      {"answered, then nothing", [&](int) { return body({}); }, StreamAnswer::silent,
       "直播源已应答，但 2 秒内没有发送数据"},
      {"closed without an answer",
       [&](int) {
         // An empty head makes the server close without a single byte. The case leaves its cause
         // empty, so only the check at the end of the loop applies: some cause must be given.
         PieceScript s;
         s.head.clear();
         return s;
       },
       StreamAnswer::silent, ""},
      {"refused", {}, StreamAnswer::ended, "连接被拒绝"},
      {"playlist without segments",
       [&](int) { return playlist("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"); },
       StreamAnswer::silent, "直播源的播放列表中没有媒体分段"},
  };
  // Each case runs twice, without and with keeping the connection. Keeping it must not change the
  // answer; it only adds an address from which the stream can be read on.
  for (const bool keep : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (keep ? ", kept" : ""));
      // Made anew for each run, so that the script's count starts at 0 again and the master
      // playlist comes first.
      std::unique_ptr<test_support::PieceServer> server;
      std::string url =
          fmt::format("http://127.0.0.1:{}/live.flv", test_support::free_loopback_port());
      if (c.script) {
        server = std::make_unique<test_support::PieceServer>(c.script);
        ASSERT_TRUE(server->ready());
        // The word "playlist" in a case's name is more than a label: it picks the .m3u8 path here
        // and, below, takes the case out of those whose connection is handed on. Renaming a case
        // can change what it tests.
        url = server->url(c.name.find("playlist") != std::string::npos ? "/live/index.m3u8"
                                                                       : "/live.flv");
      }
      const StreamProbe probe = probe_stream(url, model::Settings{}, {}, c.limit, keep);
      EXPECT_EQ(probe.answer, c.answer) << probe.cause;
      // Only a stream that is one continuous body can be handed on; a playlist is fetched again
      // and again, so there is no single connection to keep.
      const bool continuous =
          c.answer == StreamAnswer::streaming && c.name.find("playlist") == std::string::npos;
      EXPECT_EQ(!probe.handed_url.empty(), keep && continuous);
      if (keep && continuous && !probe.handed_url.empty()) {
        // The kept connection hands on the stream from its first byte.
        std::string first;
        std::string sent;
        // Calling the script again gives the same pieces, which joined together are what the
        // server had to send.
        for (const auto& piece : c.script(0).pieces) sent += piece.bytes;
        auto client = net::HttpClient::create({});
        ASSERT_TRUE(client);
        net::RequestOptions request;
        // The held stream has no end to wait for, so the request takes the first 64 bytes and is
        // content with that prefix.
        request.max_body = 64;
        request.sink_takes_prefix = true;
        request.body_sink = [&first](std::string_view piece) {
          first += piece;
          return true;
        };
        // Another local program that finds the port but not the path gets
        // nothing, and the stream waits on for its reader.
        const std::string port_only =
            probe.handed_url.substr(0, probe.handed_url.find("/live/")) + "/live";
        // Comes before the request for the right address, as that one uses up the single reader
        // the address allows.
        const auto guessed = client->get(port_only, request);
        EXPECT_TRUE(!guessed || guessed->status == 404) << port_only;
        EXPECT_EQ(first, "");
        ASSERT_TRUE(client->get(probe.handed_url, request));
        EXPECT_EQ(first, sent.substr(0, 64));
        // One reader only: the address is gone once taken.
        EXPECT_FALSE(client->get(probe.handed_url, request));
      }
      if (!c.cause.empty()) {
        EXPECT_EQ(probe.cause, c.cause);
      }
      if (c.answer != StreamAnswer::streaming) {
        EXPECT_FALSE(probe.cause.empty());
      }
    }
}

// An RTMP source is checked by a connection to its port while ffmpeg
// serves it.
TEST(StreamProbe, AnRtmpSourceThatListensIsLive) {
  const int port = test_support::free_loopback_port();
  os::Command cmd("/usr/bin/ffmpeg");
  cmd.args({"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=25", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast",
            "-f", "flv", "-listen", "1", fmt::format("rtmp://127.0.0.1:{}/live/x", port)});
  // -listen 1 makes ffmpeg the server here, and -re paces it in real time, so it does not run
  // through its 60 seconds of video at once.
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  // The kernel's table shows ports as four hex digits and a listening socket as state 0A with an
  // all-zero peer: port 1935 reads ":078F 00000000:0000 0A". A trial connection would be no
  // substitute, since ffmpeg with -listen 1 takes a single client and the trial would use it up.
  const std::string want = fmt::format(":{:04X} 00000000:0000 0A", port);
  const auto listening = [&] {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line))
      if (line.find(want) != std::string::npos) return true;
    return false;
  };
  // At most 600 rounds of 50 ms, so about 30 seconds for ffmpeg to open its port.
  for (int i = 0; i < 600 && !listening(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(listening());
  const StreamProbe probe =
      probe_stream(fmt::format("rtmp://127.0.0.1:{}/live/x", port), model::Settings{}, {}, 2s);
  EXPECT_EQ(probe.answer, StreamAnswer::streaming) << probe.cause;
}

TEST(StreamProbe, AnswersByWhatTheAddressSends) {
  test_support::TempDir dir;
  const auto flv = dir.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 5));
  struct Case {
    std::string name;
    std::vector<std::string> scripts;  // empty: nothing listens
    StreamAnswer answer;
    std::string cause;
  };
  // A status of 403, 404 or 410 says that the stream is gone and counts as ended, as does a
  // refused connection. A 502, a bare header or no answer at all only counts as silent.
  const std::vector<Case> cases = {
      {"paced stream", {"paced"}, StreamAnswer::streaming, ""},
      {"refused", {}, StreamAnswer::ended, "连接被拒绝"},
      {"404", {"status:404"}, StreamAnswer::ended, "直播源返回 404"},
      {"403", {"status:403"}, StreamAnswer::ended, "直播源返回 403"},
      {"410", {"status:410"}, StreamAnswer::ended, "直播源返回 410"},
      {"server error", {"status:502"}, StreamAnswer::silent, "直播源返回 502"},
      {"header only", {"header"}, StreamAnswer::silent, "直播源只返回了文件头，2 秒内没有媒体数据"},
      {"no answer", {"late@30"}, StreamAnswer::silent, "直播源 2 秒内没有应答"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test_support::StreamSource> source;
    std::string url =
        "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live.flv";
    // The case without scripts starts no server and keeps the address above, a free port where the
    // connection is refused.
    if (!c.scripts.empty()) {
      source = std::make_unique<test_support::StreamSource>(flv, c.scripts);
      ASSERT_TRUE(source->ready());
      url = source->url();
    }
    const StreamProbe probe = probe_stream(url, model::Settings{}, {}, 2s);
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.cause, c.cause);
  }
  // A refused RTMP port is gone too; nothing listens on it.
  const StreamProbe rtmp = probe_stream(
      "rtmp://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live/x",
      model::Settings{}, {}, 2s);
  EXPECT_EQ(rtmp.answer, StreamAnswer::ended);
  EXPECT_EQ(rtmp.cause, "连接被拒绝");
}

TEST(StreamProbe, APastedRoomIsLiveOnlyWhenItStreams) {
  test_support::TempDir dir;
  const auto flv = dir.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 5));
  // The scripts answer the requests in turn: the first probe meets the paced stream, the second
  // the 404. A probe that made more than one request would shift them.
  test_support::StreamSource source(flv, {"paced", "status:404"});
  ASSERT_TRUE(source.ready());
  model::Room room;
  room.name = "直连";
  // Drops the four letters "http" and puts them back in capitals. The answer's address is compared
  // with the lower-case one below, so the scheme has to be normalized on the way.
  room.source = "HTTP" + source.url().substr(4);
  auto live = probed_stream_answer(room, model::Settings{});
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->live);
  EXPECT_EQ(live->stream_url, source.url());
  EXPECT_EQ(live->message, "直接直播流");
  auto gone = probed_stream_answer(room, model::Settings{});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->live);
  // A source that is gone is neither waiting for verification nor merely silent, so both flags
  // stay off and no address is handed out.
  EXPECT_FALSE(gone->needs_verification);
  EXPECT_FALSE(gone->stream_silent);
  EXPECT_TRUE(gone->stream_url.empty());
  EXPECT_EQ(gone->message, "无法连接直播源：直播源返回 404");

  // A proxy that refuses is a failure of the connection itself: the cause
  // is said once.
  model::Settings through_proxy;
  // A free port where nothing listens, so the connection fails at the proxy before the source is
  // asked.
  through_proxy.proxy = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  auto refused = probed_stream_answer(room, through_proxy);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->live);
  EXPECT_TRUE(refused->message.starts_with("无法连接直播源：")) << refused->message;
  // Searching from position 1 passes over the phrase that opens the message, so any hit is a
  // second one.
  EXPECT_EQ(refused->message.find("无法连接直播源", 1), std::string::npos) << refused->message;
}

}  // namespace
}  // namespace plumacast::resolve
