// The check that a pasted stream address answers, against sources served on
// 127.0.0.1: what streams, what says the stream is gone, and what only
// stays silent.

#include "plumacast/resolve/stream_probe.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/loopback.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"

namespace plumacast::resolve {
namespace {

using namespace std::chrono_literals;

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
  test_support::StreamSource source(flv, {"paced", "status:404"});
  ASSERT_TRUE(source.ready());
  model::Room room;
  room.name = "直连";
  room.source = "HTTP" + source.url().substr(4);
  auto live = probed_stream_answer(room, model::Settings{});
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->live);
  EXPECT_EQ(live->stream_url, source.url());
  EXPECT_EQ(live->message, "直接直播流");
  auto gone = probed_stream_answer(room, model::Settings{});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->live);
  EXPECT_FALSE(gone->needs_verification);
  EXPECT_FALSE(gone->stream_silent);
  EXPECT_TRUE(gone->stream_url.empty());
  EXPECT_EQ(gone->message, "无法连接直播源：直播源返回 404");

  // A proxy that refuses is a failure of the connection itself: the cause
  // is said once.
  model::Settings through_proxy;
  through_proxy.proxy = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  auto refused = probed_stream_answer(room, through_proxy);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->live);
  EXPECT_TRUE(refused->message.starts_with("无法连接直播源：")) << refused->message;
  EXPECT_EQ(refused->message.find("无法连接直播源", 1), std::string::npos) << refused->message;
}

}  // namespace
}  // namespace plumacast::resolve
