// The live-audio listener's refusals and its slot, on a core without a
// display: every refusal is decided before a window would be built, and a
// window that cannot be built leaves no room audible.

#include "../support/folder_app.hpp"
#include "plumacast/logins/audio.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "listener_fixture.hpp"
#include "plumacast/core/audio_slot.hpp"

namespace plumacast {
namespace {

using NoWindows = test_support::NoFolderApp;

// The last two cases compare the whole error message with this text, so getting it back shows that
// a case passed the checks on recording, source and address.
const std::string kNoWindowText = "当前运行环境没有界面窗口，无法创建网页检测窗口";

// One core serves every case in turn, so a listener left in the slot by one case would also show
// in the checks of the cases after it.
TEST(AudioListener, RefusalsComeBeforeAnyWindow) {
  test_support::ListenerCore fx(std::make_shared<NoWindows>());
  struct Case {
    const char* what;
    std::string source;
    std::string platform;
    std::optional<std::uint8_t> phase;  // none: not recording
    std::string page_url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not recording", "https://live.douyin.com/10", "douyin", std::nullopt, "",
       std::string(logins::kNotRecordingText)},
      {"stop requested", "https://live.douyin.com/11", "douyin", 1, "",
       std::string(logins::kNotRecordingText)},
      {"automatic recovery", "https://live.douyin.com/12", "douyin", 3, "",
       std::string(logins::kNotRecordingText)},
      {"disk switch", "https://live.douyin.com/13", "douyin", 4, "",
       std::string(logins::kNotRecordingText)},
      {"finishing", "https://live.douyin.com/14", "douyin", 5, "",
       std::string(logins::kNotRecordingText)},
      {"watch room", "wechat-watch://0f8fad5b-d9cb-469f-a165-70867728950e", "wechat", 0, "",
       std::string(logins::kUnsupportedSourceText)},
      {"capture room's stream", "https://findercdn.example/live/x.flv?t=1", "wechat", 0, "",
       std::string(logins::kUnsupportedSourceText)},
      {"rtmp source", "rtmp://example.com/live/x", "custom", 0, "",
       std::string(logins::kUnsupportedSourceText)},
      {"unparsable", "https://exa mple.com/x", "custom", 0, "",
       std::string(logins::kBadAddressText)},
      // Past every check: only the window build fails, and nothing is audible.
      {"page address wins over the source", "rtmp://example.com/live/y", "douyin", 0,
       "https://live.douyin.com/15", kNoWindowText},
      {"empty page address uses the source", "https://live.douyin.com/16", "douyin", 0, "  ",
       kNoWindowText},
  };
  ::setenv("XDG_CACHE_HOME", (fx.dir() / "cache").c_str(), 1);
  // The profile path is built from the cache variable, so that variable points into the fixture's
  // folder before the first start.
  for (const auto& c : cases) {
    const auto id = fx.add_room(c.what, c.source, c.platform);
    // The optional is tested for presence, not for its value: phase 0 still gets a recording,
    // while an empty one leaves the room without any.
    if (c.phase) fx.record(id, *c.phase, c.page_url);
    auto started = logins::start_audio_listener(fx.core(), id);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().message, c.expected) << c.what;
    EXPECT_EQ(fx.audible_room(), "") << c.what;
  }
  // Start rows belong to listeners that really opened; the two cases that got as far as the window
  // must leave none either.
  EXPECT_TRUE(fx.events("audio_listener_start").empty());
}

TEST(AudioListener, ShutdownAndMissingRoomsAreRefused) {
  test_support::ListenerCore fx(std::make_shared<NoWindows>());
  const auto id = fx.add_room("主播", "https://live.douyin.com/1", "douyin");
  fx.record(id, 0);
  // This id gets a recording but no room, so the refusal below cannot come from the recording
  // check.
  fx.record("gone-room", 0);
  auto missing = logins::start_audio_listener(fx.core(), "gone-room");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, logins::kRoomMissingText);
  // Set last, because the flag stays on for this core. The room has a phase 0 recording and a
  // usable address, which leaves the flag as the only reason to refuse.
  fx.core().exiting = true;
  auto exiting = logins::start_audio_listener(fx.core(), id);
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().message, logins::kNotRecordingText);
}

TEST(AudioListener, StoppingARoomThatIsNotAudibleWritesNothing) {
  test_support::ListenerCore fx(std::make_shared<NoWindows>());
  const auto a = fx.add_room("甲", "https://live.douyin.com/1", "douyin");
  const auto b = fx.add_room("乙", "https://live.douyin.com/2", "douyin");
  // With an empty slot, stopping counts as success, not as an error.
  EXPECT_TRUE(logins::stop_audio_listener(fx.core(), a));
  // Another room's listener is left alone.
  {
    // The inner block gives the mutex back before the calls below, which have to reach the same
    // slot.
    std::lock_guard lock(fx.core().audio_listener.mutex);
    // The slot is filled by hand since this host builds no windows; the null window is what the
    // later stop of B has to cope with.
    fx.core().audio_listener.value = core::AudioListener{b, "room-audio-x", nullptr};
  }
  EXPECT_TRUE(logins::stop_audio_listener(fx.core(), a));
  EXPECT_EQ(fx.audible_room(), b);
  EXPECT_TRUE(fx.events("audio_listener_stop").empty());
  // A slot whose window is already gone still stops and says so.
  EXPECT_TRUE(logins::stop_audio_listener(fx.core(), b));
  EXPECT_EQ(fx.audible_room(), "");
  auto rows = fx.events("audio_listener_stop");
  // An assert, because the lines below index the first row. The two stops for A wrote nothing, so
  // B's row stands alone.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].room_name, "乙");
  EXPECT_EQ(rows[0].message, "已关闭当前直播声音");
  EXPECT_EQ(rows[0].details, "录像文件音轨不受影响");
  // The stop above already emptied the slot, so closing the same room again reports false.
  EXPECT_FALSE(core::close_listener(fx.core(), b));
}

TEST(AudioListener, ProfileLiesInTheLocalDataFolder) {
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  // The values are copied into strings because a later setenv may change or free what getenv
  // returned.
  const std::string keep_cache = saved_cache ? saved_cache : "";
  const std::string keep_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CACHE_HOME", "/tmp/cache-here", 1);
  EXPECT_EQ(logins::listener_profile_dir().value(),
            "/tmp/cache-here/com.plumacast.desktop/audio-listener-profile");
  // A relative or empty cache folder is not a folder; home's .cache is.
  for (const char* ignored : {"relative/cache", ""}) {
    ::setenv("XDG_CACHE_HOME", ignored, 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(logins::listener_profile_dir().value(),
              "/home/someone/.cache/com.plumacast.desktop/audio-listener-profile");
  }
  ::unsetenv("HOME");
  // The loop left the cache variable empty and HOME is now unset, so neither source gives a
  // folder.
  auto none = logins::listener_profile_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, logins::kNoLocalFolderText);
  ::setenv("HOME", keep_home.c_str(), 1);
  // Only whether the pointer was null matters here: it tells a variable that was unset from one
  // that was set but empty.
  if (saved_cache)
    ::setenv("XDG_CACHE_HOME", keep_cache.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace plumacast
