// The live-audio listener on the real WebKitGTK: a room page with two
// videos of different sizes (clips made by ffmpeg here) and a larger one the
// page adds later, served over TLS under the platform's host name and
// reached only through the fixture proxy named in the settings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../desktop/gtk_fixture.hpp"
#include "../desktop/webkit_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/tls_platforms.hpp"
#include "listener_fixture.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/logins/audio.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// The TLS server, the proxy and the certificate trust all get both names, so that a missing
// request to the second host points to the page being held back, not to an unknown host.
const std::vector<std::string> kHosts = {"live.douyin.com", "elsewhere.test"};

// Forwards window requests to the real desktop code, while exit does nothing so that the core
// cannot end the test process.
struct DesktopHost : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    return desktop::open_hidden_window(spec);
  }
};

// Returns the bytes of a two-second clip with a picture and a 440 Hz tone, 20 frames at 10 per
// second, or an empty string when ffmpeg fails or is not installed.
std::string make_clip(const std::filesystem::path& dir) {
  const auto file = dir / "clip.webm";
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x90:rate=10 "
      "-f lavfi -i sine=frequency=440 -t 2 -c:v libvpx -b:v 100k -c:a libopus '" +
      file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Two videos; 2.5 s in the page adds a larger one and, one second later,
// notes what the listener script made of it.
constexpr const char* kRoomPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>room</title></head><body>
<video id="small" src="/clip.webm" width="120" height="70" loop></video>
<video id="big" src="/clip.webm" width="200" height="120" loop></video>
<script>
  setTimeout(function () {
    var late = document.createElement('video');
    late.id = 'late'; late.src = '/clip.webm'; late.width = 300; late.height = 180;
    late.muted = true; late.volume = 0.2;
    document.body.appendChild(late);
    setTimeout(function () {
      window.__after = {late: !late.muted && late.volume === 1,
                        big: document.getElementById('big').muted};
    }, 1000);
  }, 2500);
</script></body></html>)";

// No video at all: the larger audio element is the one heard.
constexpr const char* kAudioPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<audio id="small" src="/clip.webm" controls style="width:120px"></audio>
<audio id="big" src="/clip.webm" controls style="width:300px"></audio></body></html>)";

// Both pages use the same two ids, so one script serves them. The double negation yields a real
// boolean even when an element is missing. On the room page it holds only until the late video
// takes over, so it must be polled before waiting for that one.
constexpr const char* kBigAudible = R"((function () {
  var s = document.getElementById('small'), b = document.getElementById('big');
  return !!(s && b && s.muted && !b.muted && b.volume === 1);
})())";

// Polls every 100 ms. An evaluation error or a value that is not a boolean counts as not yet,
// which covers a page that is still loading.
bool page_says(resolve::HiddenWindow& w, const std::string& script,
               std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto v = w.evaluate_json(script);
    if (v && v->is_boolean() && v->get<bool>()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A window closed from another thread goes with the toolkit's next turn.
bool view_gone(const resolve::HiddenWindow& w, std::chrono::milliseconds limit = 10s) {
  // Liveness is tested before the deadline, so even a zero limit gets one look at the window.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (desktop::hidden_window_view(w)->alive()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Hands out its own reference, taken under the slot's mutex, so a test can still question a window
// after the slot has moved on. Null means nobody is audible.
resolve::HiddenWindowRef listener_window(test_support::ListenerCore& fx) {
  std::lock_guard lock(fx.core().audio_listener.mutex);
  return fx.core().audio_listener.value ? fx.core().audio_listener.value->window : nullptr;
}

// Plain values copied out of the widget, so the test thread never has to touch GTK itself.
struct Shown {
  bool visible = false;
  int width = 0, height = 0;
  std::string title;
};

// GTK may only be used on its own thread, so the reading is sent there and waited for up to 5 s. A
// timeout, a missing view or a missing widget all give the default, invisible and 0 by 0, which
// then fails the caller's checks.
Shown shown(const resolve::HiddenWindow& window) {
  auto view = desktop::hidden_window_view(window);
  auto got = desktop::call(
      [view] {
        Shown s;
        if (!view) return s;
        GtkWidget* w = view->impl().window_ref();
        if (!w) return s;
        s.visible = gtk_widget_get_visible(w);
        gtk_window_get_size(GTK_WINDOW(w), &s.width, &s.height);
        // GTK owns the title text, so it is copied into the string before the window reference is
        // dropped.
        s.title = gtk_window_get_title(GTK_WINDOW(w));
        g_object_unref(w);
        return s;
      },
      5s);
  return got ? *got : Shown{};
}

// The order of steps fixes the row counts at the end: A, A again, B, B's recording stopped, A, A
// stopped, C, C stopped.
TEST(AudioListenerWindow, LargestVideoPlaysAndOneRoomIsAudible) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  test_support::ListenerCore fx(std::make_shared<DesktopHost>());
  const std::string clip = make_clip(fx.dir());
  ASSERT_FALSE(clip.empty()) << "ffmpeg made no clip";
  sites.answer("live.douyin.com/clip.webm", clip, 200, "video/webm");
  sites.answer("live.douyin.com/a", kRoomPage, 200, "text/html");
  sites.answer("live.douyin.com/b", kRoomPage, 200, "text/html");
  sites.answer("live.douyin.com/c", kAudioPage, 200, "text/html");
  sites.answer("elsewhere.test/away", "<p>away</p>", 200, "text/html");
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  ::setenv("XDG_CACHE_HOME", (fx.dir() / "cache").c_str(), 1);
  // The address is stored with a space before and a newline after it, so the CONNECT seen later
  // also shows that such padding does no harm.
  fx.set_proxy(" " + proxy.address() + "\n");
  desktop::testing::trust_in_hidden_windows(sites.ca_file(), kHosts);

  const auto a = fx.add_room("甲", "https://live.douyin.com/a", "douyin");
  // The server has no answer set up for this path; its log is searched for it once B has played.
  const auto b = fx.add_room("乙", "https://live.douyin.com/source-b", "douyin");
  const auto c = fx.add_room("丙", "https://live.douyin.com/c", "douyin");
  fx.record(a, 0);
  fx.record(c, 0);
  // B's recording knows its live page; the room's own link is never asked for.
  fx.record(b, 0, "https://live.douyin.com/b");

  // A failed assert in here leaves only the lambda, so the observer is still cleared and the rows
  // are still checked.
  desktop::testing::with_loop([&] {
    auto started = logins::start_audio_listener(fx.core(), a);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(fx.audible_room(), a);
    auto first = listener_window(fx);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->label().starts_with("room-audio-"));
    // The prefix has 11 characters and the random-looking rest 32, so a label is 43 long.
    EXPECT_EQ(first->label().size(), std::string("room-audio-").size() + 32);
    EXPECT_TRUE(std::filesystem::is_directory(fx.dir() / "cache" / "com.plumacast.desktop" /
                                              "audio-listener-profile"));
    const auto s = shown(*first);
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.width, 480);
    EXPECT_EQ(s.height, 320);
    EXPECT_EQ(s.title, "直播声音 · 甲");

    EXPECT_TRUE(page_says(*first, kBigAudible)) << "the larger video is not the audible one";
    // The page sets this value about 3.5 s after its script runs: 2.5 s until the late video, then
    // one more second for the listener to react.
    EXPECT_TRUE(page_says(*first, "!!window.__after")) << "the late video never came";
    auto after = first->evaluate_json("window.__after");
    ASSERT_TRUE(after);
    // The late video covers 300 x 180 = 54000 pixels against 24000 for the big one. It was added
    // muted at volume 0.2, so true here means the listener raised it.
    EXPECT_EQ(after->value("late", false), true) << after->dump();
    EXPECT_EQ(after->value("big", false), true) << after->dump();
    EXPECT_TRUE(proxy.saw("CONNECT live.douyin.com:443"));

    // The page stays on its platform's sites.
    (void)first->evaluate_json("location.href = 'https://elsewhere.test/away'; true");
    // A blocked navigation gives no signal to wait for, so the test allows it time to show up at
    // the proxy.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(proxy.saw("elsewhere.test"));
    EXPECT_EQ(first->current_uri(), "https://live.douyin.com/a");

    // The same room again changes nothing.
    ASSERT_TRUE(logins::start_audio_listener(fx.core(), a));
    // The same handle, not just the same room: the window was neither rebuilt nor reloaded. The
    // count of start rows below shows that this call added none.
    EXPECT_EQ(listener_window(fx), first);
    EXPECT_EQ(desktop::hidden_window_labels(), std::vector<std::string>{first->label()});

    // B takes over: A's window goes, B's opens on the recording's page.
    auto second_start = logins::start_audio_listener(fx.core(), b);
    ASSERT_TRUE(second_start) << second_start.error().message;
    EXPECT_EQ(fx.audible_room(), b);
    auto second = listener_window(fx);
    ASSERT_TRUE(second);
    EXPECT_NE(second->label(), first->label());
    // The old window closes on a later toolkit turn, so this wait has to come before the label
    // list is compared.
    EXPECT_TRUE(view_gone(*first));
    EXPECT_EQ(desktop::hidden_window_labels(), std::vector<std::string>{second->label()});
    EXPECT_TRUE(page_says(*second, kBigAudible));
    EXPECT_EQ(second->current_uri(), "https://live.douyin.com/b");
    for (const auto& r : sites.log()) EXPECT_NE(r.path, "/source-b");

    // Stopping B's recording on request closes its listener, with no row.
    ASSERT_TRUE(core::stop_recording_manual(fx.core(), b, "main"));
    // The slot is empty as soon as the call returns, while the window itself may take a moment
    // longer.
    EXPECT_EQ(fx.audible_room(), "");
    EXPECT_TRUE(view_gone(*second));
    // Has to be checked here, before the explicit stops further down write their rows.
    EXPECT_TRUE(fx.events("audio_listener_stop").empty());

    // The stop command closes A's window and writes its row.
    ASSERT_TRUE(logins::start_audio_listener(fx.core(), a));
    auto third = listener_window(fx);
    ASSERT_TRUE(third);
    ASSERT_TRUE(logins::stop_audio_listener(fx.core(), a));
    EXPECT_EQ(fx.audible_room(), "");
    EXPECT_TRUE(view_gone(*third));

    ASSERT_TRUE(logins::start_audio_listener(fx.core(), c));
    auto fourth = listener_window(fx);
    ASSERT_TRUE(fourth);
    // The audio elements differ in styled width, 300 px against 120 px, and that decides which one
    // is heard.
    EXPECT_TRUE(page_says(*fourth, kBigAudible)) << "the larger audio element is not heard";
    ASSERT_TRUE(logins::stop_audio_listener(fx.core(), c));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop::hidden_window_labels().empty());
  });
  desktop::set_hidden_view_observer({});

  auto starts = fx.events("audio_listener_start");
  // A, B, A and C each opened once; the repeated start of A is not counted.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts.back().message, "已打开当前直播声音");
  EXPECT_EQ(starts.back().details, "同一时间只允许一个直播间发声；录像文件音轨不受影响");
  auto stops = fx.events("audio_listener_stop");
  // Only the explicit stops of A and C write rows; B's takeover of A and the end of B's recording
  // do not.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops.back().room_id, a);  // newest first
}

}  // namespace
}  // namespace plumacast
