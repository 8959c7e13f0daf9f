/*
 * Runs the room picture lookup against real loopback servers and a real ffmpeg process, then
 * checks the data URLs that come back. The tests walk its sources in turn: a stored avatar, the
 * picture named by the room's page, the resolver's answer, and a single frame cut from a direct
 * stream. PictureServer logs each request path and the resolver stub counts its calls, so a test
 * can prove which sources were left untouched. Other tests cover the limit on parallel calls, the
 * time-out of a stalled stream and the quit that ends a waiting call.
 */
#include "plumacast/control/thumbnails.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/command_fixture.hpp"
#include "../support/loopback.hpp"
#include "../support/proc_scan.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core_test {
namespace {

using namespace std::chrono_literals;

// Only the eight signature bytes are real and the rest is filler, enough for code that looks at
// signature and length but not for a decoder. A size below 8 cuts the signature short.
std::string png_bytes(std::size_t size) {
  std::string b("\x89PNG\r\n\x1A\n", 8);
  b.resize(size, 'p');
  return b;
}

std::string jpeg_bytes(std::size_t size) {
  std::string b("\xFF\xD8\xFF\xE0", 4);
  b.resize(size, 'j');
  return b;
}

// Trailing newlines are dropped so that results compare directly with plain text. An empty string
// means either no output or that the command could not be started.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The ffmpeg processes whose arguments name `needle`.
int ffmpeg_children_naming(const std::string& needle) {
  int found = 0;
  // The process name is checked as well as the arguments, so a shell or other helper whose command
  // line holds the same address is not counted.
  for (const auto& p : test_support::processes_naming(needle)) found += p.name == "ffmpeg";
  return found;
}

// Whether something listens on the port, without connecting (ffmpeg's
// listening server takes exactly one client).
bool port_listening(int port) {
  // With -H, ss prints no header line, so any output at all means a listening socket matched.
  return !shell_output("ss -Hltn 'sport = :" + std::to_string(port) + "'").empty();
}

std::string decode_data_url(const std::string& url, std::string_view mime) {
  const std::string prefix = "data:" + std::string(mime) + ";base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  if (!url.starts_with(prefix)) return {};
  const std::string text = url.substr(prefix.size());
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three and
  // each '=' has to be taken off. For 70 bytes the text is 96 characters ending in "==": the
  // decoder returns 72, and 72 - 2 gives 70 again.
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

// Pictures and pages on 127.0.0.1; every request is logged by its path.
class PictureServer {
 public:
  PictureServer() {
    // One catch-all route serves every path, so a request for an unknown path is logged too before
    // it gets its 404.
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the log entry. Held through the slow or trickling answers below, it
        // would make requests run one after another and block paths().
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
      }
      if (req.path == "/slow.png") {
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen` with the current
        // maximum, so the loop ends either when this thread has stored its count or when another
        // has stored one at least as high.
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        // Long enough for parallel requests to overlap, which is what makes max_in_flight()
        // meaningful.
        std::this_thread::sleep_for(800ms);
        --in_flight_;
        res.set_content(png_bytes(100), "image/png");
        return;
      }
      if (req.path == "/huge.png") {
        // Chunked, no declared length, well over the picture limit.
        res.set_chunked_content_provider(
            "image/png", [](std::size_t offset, httplib::DataSink& sink) {
              // Blocks are 65536 bytes and the test is "greater than", so the block at exactly 6
              // MiB is still sent: 97 blocks, 6356992 bytes, if the client reads to the end.
              if (offset > 6u * 1024 * 1024) {
                sink.done();
                return true;
              }
              // The first block carries a valid PNG signature, so the picture cannot be refused
              // for its type, only for its size.
              std::string block = offset == 0 ? png_bytes(65536) : std::string(65536, 'x');
              return sink.write(block.data(), block.size());
            });
        return;
      }
      if (req.path == "/trickle.flv" || req.path == "/trickle-page") {
        res.set_chunked_content_provider("video/x-flv",
                                         [this](std::size_t, httplib::DataSink& sink) {
                                           // Returning false breaks off the endless answer.
                                           // Without this check a client that stays connected
                                           // would keep the handler busy while the destructor
                                           // waits.
                                           if (stopping_) return false;
                                           std::this_thread::sleep_for(1s);
                                           // One byte a second keeps the connection active without
                                           // ever completing a page or a video frame.
                                           return sink.write("F", 1);
                                         });
        return;
      }
      std::lock_guard lock(mutex_);
      auto it = content_.find(req.path);
      if (it == content_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.second, it->second.first);
    });
    // Binding comes before the thread starts, so port_ is already set when url() is first used and
    // the system picks a free port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 2 s for the accept loop, so that a test's first request does not race the start
    // of the thread.
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~PictureServer() {
    // The flag must be set before the join: the trickling handlers look at it on their next turn,
    // and the server thread can only finish once its handlers have.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  void serve(const std::string& path, std::string type, std::string body) {
    std::lock_guard lock(mutex_);
    content_[path] = {std::move(type), std::move(body)};
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, as handler threads may append while the caller looks
  // through it.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards content_ and paths_, which the test thread and the server's handler threads both use.
  // The counters and the stop flag are atomics instead.
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> content_;
  std::vector<std::string> paths_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<bool> stopping_{false};
};

class ThumbnailTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Replaces the real resolution with a stub that counts the call and hands back answer_, so a
    // test sets answer_ before it asks for a picture.
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room&,
                             const model::Settings&, std::stop_token) {
      ++resolutions_;
      return base::Result<model::ResolveResult>(answer_);
    };
    auto db = core_->store.lock();
    auto settings = store::load_settings(*db);
    ASSERT_TRUE(settings);
    settings->ffmpeg_path = "/usr/bin/ffmpeg";
    ASSERT_TRUE(store::write_settings(*db, *settings));
  }

  // A room whose page is a loopback address.
  std::string room(const std::string& id, const std::string& source, std::string_view extra = "") {
    // `extra` holds further column assignments, such as avatar_url='...'. The source is written
    // afterwards by SQL, replacing whatever add_room put there.
    add_room(id, extra);
    sql("UPDATE rooms SET source='" + source + "', platform='unknown' WHERE id='" + id + "';");
    return id;
  }

  PictureServer server_;
  std::atomic<int> resolutions_{0};
  // Left at its default it offers neither a picture nor a stream, which the test of the offline
  // room relies on.
  model::ResolveResult answer_;
};

// The cases sit on the edges: three bytes are enough for JPEG, PNG needs all eight, GIF needs its
// full version tag, and RIFF counts only with WEBP at offset 8. Explicit lengths keep the zero
// bytes inside the RIFF samples, which a plain literal would cut off.
TEST(ImageMimeType, ReadsTheSignatures) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", std::nullopt},
      {"\xFF\xD8", std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {png_bytes(8), "image/png"},
      {std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"GIF8", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) {
    EXPECT_EQ(control::image_mime_type(bytes), mime) << bytes;
  }
}

TEST(PagePictureAddress, CleansEscapesAndTakesOnlyWebAddresses) {
  // Three clean-ups meet here: "\/" becomes "/", "&amp;" becomes "&", and an address starting with
  // "//" gets https.
  EXPECT_EQ(control::page_picture_address(
                R"(<meta property="og:image" content="\/\/host/c.jpg?x=1&amp;y=2">)"),
            "https://host/c.jpg?x=1&y=2");
  // Tag and attribute names in capitals, single quotes and content placed before name must all
  // still match.
  EXPECT_EQ(
      control::page_picture_address(R"(<META CONTENT='http://a/b.png' NAME='twitter:image'>)"),
      "http://a/b.png");
  // The first pattern's capture is no web address: the next pattern is tried.
  EXPECT_EQ(
      control::page_picture_address(
          R"(<meta name="og:image" content="data:x">{"avatar_thumb":{"uri":"1","url_list":["https:\u002F\u002Fp.cdn\u002Fa.webp"]}})"),
      "https://p.cdn/a.webp");
  EXPECT_EQ(control::page_picture_address(R"({"cover":"ftp://x/y"})"), std::nullopt);
  EXPECT_EQ(control::page_picture_address("no pictures here"), std::nullopt);
}

TEST_F(ThumbnailTest, AStoredAvatarAnswersWithItsBytesAndNothingElse) {
  const std::string png = png_bytes(70);
  server_.serve("/a.png", "image/png", png);
  const auto id = room("r1", server_.url("/page"), "avatar_url='" + server_.url("/a.png") + "'");
  auto r = control::live_thumbnail(core_, id);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ(decode_data_url(**r, "image/png"), png);
  // The room's page would have been logged even as a 404, so this exact list proves that it was
  // not asked for.
  EXPECT_EQ(server_.paths(), std::vector<std::string>{"/a.png"});
  EXPECT_EQ(resolutions_.load(), 0);
}

TEST_F(ThumbnailTest, PicturesAreCheckedByTheirBytesAndSize) {
  auto client = control::thumbnail_http_client({});
  ASSERT_TRUE(client);
  // The declared type is wrong on purpose: the JPEG signature must win over text/html.
  server_.serve("/html.jpg", "text/html", jpeg_bytes(100));
  // At 63 bytes the picture is refused despite its valid signature, while the 70-byte avatar of
  // the test above is accepted.
  server_.serve("/small.jpg", "image/jpeg", jpeg_bytes(63));
  server_.serve("/typed.gif", "image/gif; charset=x", std::string(80, 'g'));
  server_.serve("/text.txt", "text/plain", std::string(80, 't'));
  auto jpeg = control::fetch_cover_image(*client, server_.url("/html.jpg"), {});
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(decode_data_url(*jpeg, "image/jpeg"), jpeg_bytes(100));
  EXPECT_EQ(control::fetch_cover_image(*client, server_.url("/small.jpg"), {}), std::nullopt);
  // Without a known signature the declared type decides.
  auto gif = control::fetch_cover_image(*client, server_.url("/typed.gif"), {});
  ASSERT_TRUE(gif);
  EXPECT_TRUE(gif->starts_with("data:image/gif;base64,"));
  EXPECT_EQ(control::fetch_cover_image(*client, server_.url("/text.txt"), {}), std::nullopt);
  EXPECT_EQ(control::fetch_cover_image(*client, server_.url("/huge.png"), {}), std::nullopt);
  EXPECT_EQ(control::fetch_cover_image(*client, server_.url("/missing.png"), {}), std::nullopt);
  EXPECT_EQ(control::fetch_cover_image(*client, "file:///etc/passwd", {}), std::nullopt);
}

// The quit ends a picture under way wherever it waits: a room page that
// trickles (12 s time-out) and a resolution that never answers (the
// helper's 45 s), each well before its own time-out.
TEST_F(ThumbnailTest, TheQuitEndsAPictureUnderWay) {
  std::mutex mutex;
  // The _any variant is needed because only it can wait on a stop token.
  std::condition_variable_any changed;
  bool resolving = false;
  core_->resolver = [&](const resolve::ResolveHost&, const model::Room&, const model::Settings&,
                        std::stop_token stop) {
    std::unique_lock lock(mutex);
    resolving = true;
    changed.notify_all();
    // The predicate is never true, so the wait ends only by the stop request or after 60 s, far
    // beyond what the test allows.
    changed.wait_for(lock, stop, 60s, [] { return false; });
    return base::Result<model::ResolveResult>(base::fail("stopped"));
  };
  struct Case {
    const char* name;
    std::string source;
    std::function<bool()> under_way;
  };
  const std::vector<Case> cases{
      {"page", server_.url("/trickle-page"),
       [&] {
         auto seen = server_.paths();
         return std::find(seen.begin(), seen.end(), "/trickle-page") != seen.end();
       }},
      {"resolution", "http://127.0.0.1:1/none",
       [&] {
         std::lock_guard lock(mutex);
         return resolving;
       }},
  };
  for (const auto& c : cases) {
    // A stop source cannot be reset once stopped, so each case needs a new one or it would start
    // already cancelled.
    core_->quit = std::stop_source();
    const auto id = room(std::string("q-") + c.name, c.source);
    auto call = std::async(std::launch::async, [&] { return control::live_thumbnail(core_, id); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Quitting before the call has reached its wait would test only an early exit, so the test
    // first watches for the page request or the resolver's entry.
    while (!c.under_way() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.under_way()) << c.name;
    core_->quit.request_stop();
    {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
    // Eight seconds is below both the 12 s and the 45 s time-outs, so a call that ends in time was
    // ended by the quit.
    ASSERT_EQ(call.wait_for(8s), std::future_status::ready) << c.name;
    auto r = call.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "缩略图服务已关闭") << c.name;
  }
}

TEST_F(ThumbnailTest, ThePagePictureIsStoredAsTheCoverAndDownloaded) {
  const std::string png = png_bytes(90);
  server_.serve("/p.png", "image/png", png);
  // The lookup passes through each source here: the stored avatar is a 404, the page names a cover
  // whose https download fails, and the resolver's picture finally answers. The cover address is
  // stored although its download failed.
  server_.serve("/page", "text/html",
                R"(<meta property="og:image" content="\/\/127.0.0.1:)" +
                    std::to_string(server_.port()) + R"(/c.jpg?x=1&amp;y=2">)");
  const auto id = room("r1", server_.url("/page"), "avatar_url='" + server_.url("/gone.png") + "'");
  // The https address cannot be had from the plain loopback server: the
  // resolution's picture comes next, and is stored beside the page's cover.
  answer_.avatar_url = server_.url("/p.png");
  auto r = control::live_thumbnail(core_, id);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ(decode_data_url(**r, "image/png"), png);
  EXPECT_EQ(sql("SELECT cover_url FROM rooms WHERE id='r1';"),
            "https://127.0.0.1:" + std::to_string(server_.port()) + "/c.jpg?x=1&y=2\n");
  EXPECT_EQ(sql("SELECT avatar_url FROM rooms WHERE id='r1';"), server_.url("/p.png") + "\n");
  EXPECT_EQ(resolutions_.load(), 1);
}

TEST_F(ThumbnailTest, AnOfflinePageRoomWithoutPicturesAnswersNothing) {
  const auto id = room("r1", server_.url("/page"));
  auto r = control::live_thumbnail(core_, id);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::nullopt);
  // The page is a 404, yet the resolver is still asked once before the lookup settles on an empty
  // answer, which is a success and not an error.
  EXPECT_EQ(resolutions_.load(), 1);
  auto missing = control::live_thumbnail(core_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "录制任务不存在");
}

TEST_F(ThumbnailTest, AThirdCallWaitsForOneOfTwo) {
  for (const char* id : {"a", "b", "c"}) {
    room(id, std::string("http://127.0.0.1:1/none/") + id,
         "avatar_url='" + server_.url("/slow.png") + "'");
  }
  std::vector<std::future<control::Thumbnail>> calls;
  for (const char* id : {"a", "b", "c"}) {
    calls.push_back(
        std::async(std::launch::async, [this, id] { return control::live_thumbnail(core_, id); }));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto r = call.get();
    ASSERT_TRUE(r && *r);
  }
  // Exactly 2 checks both sides: 3 would mean no limit, and 1 would mean the calls ran one by one.
  EXPECT_EQ(server_.max_in_flight(), 2);
}

// A live stream served by ffmpeg itself on one connection.
class FlvServer {
 public:
  FlvServer() : port_(test_support::free_loopback_port()) {
    // The background shell replaces itself with ffmpeg through exec, so the number echoed from $!
    // is ffmpeg's own process id. Its output goes to /dev/null so that it does not hold the popen
    // pipe. The stream runs at real speed for 20 s with a key frame every 25 frames, one per
    // second.
    const std::string cmd =
        "exec ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=25 "
        "-f lavfi -i sine -t 20 -c:v libx264 -preset ultrafast -g 25 -c:a aac -f flv -listen 1 " +
        url() + " >/dev/null 2>&1 & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[32] = {};
    if (p && std::fgets(buf, sizeof buf, p)) pid_ = std::atoi(buf);
    if (p) ::pclose(p);
    for (int i = 0; i < 500 && !port_listening(port_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~FlvServer() {
    // pid_ stays 0 if the start failed, and kill with 0 would signal the test's whole process
    // group.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }

 private:
  int port_;
  int pid_ = 0;
};

TEST_F(ThumbnailTest, ADirectStreamRoomAnswersOneFrame480Wide) {
  FlvServer stream;
  const auto id = room("r1", stream.url());
  auto r = control::live_thumbnail(core_, id);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  const std::string jpeg = decode_data_url(**r, "image/jpeg");
  const auto file = dir_.path() / "frame.jpg";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // identify reads it. The source is 640 wide, so 480 shows that the frame was scaled.
  std::ofstream(file, std::ios::binary) << jpeg;
  EXPECT_EQ(shell_output("identify -format '%m %w' " + file.string()), "JPEG 480");
}

TEST_F(ThumbnailTest, AStreamThatNeverGivesAFrameTimesOut) {
  const auto id = room("r1", server_.url("/trickle.flv"));
  const auto began = std::chrono::steady_clock::now();
  auto r = control::live_thumbnail(core_, id);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, control::kThumbnailTimeoutText);
  // The lower bound shows that the call waited for a frame and did not fail early.
  EXPECT_GE(took, 11s);
  EXPECT_LT(took, 30s);
  // The ffmpeg reading this address must be gone by the time the call returns.
  EXPECT_EQ(ffmpeg_children_naming(server_.url("/trickle.flv")), 0);
}

TEST_F(ThumbnailTest, OtherSchemesNeverReachFfmpeg) {
  model::Settings settings;
  settings.ffmpeg_path = "/nonexistent/ffmpeg-not-here";
  // With an http address the missing program is an error. The file address below gives a
  // successful empty answer instead, so the two outcomes differ in kind.
  auto missing = control::grab_stream_frame(core(), settings, "http://127.0.0.1:1/x.flv", {});
  ASSERT_FALSE(missing);
  settings.ffmpeg_path = "/usr/bin/ffmpeg";
  auto r = control::grab_stream_frame(core(), settings, "file:///etc/passwd", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace plumacast::core_test
