// The transcript player's media path in the real WebKitGTK: a <video> plays
// an H.264/AAC recording from the loopback listener, past what the first
// 1 MiB answer holds, and seeks to a later time.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "plumacast/base/ids.hpp"
#include "plumacast/review/player.hpp"
#include "review_fixture.hpp"

namespace plumacast::review_test {
namespace {

using namespace std::chrono_literals;

struct Eval {
  bool done = false;
  std::string text;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* eval = static_cast<Eval*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* s = jsc_value_to_string(value);
    eval->text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  } else {
    eval->text = std::string("error: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  eval->done = true;
}

// Turns the loop until `done` or the time is up.
template <class F>
bool spin_until(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
  Eval eval;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_evaluated, &eval);
  if (!spin_until([&] { return eval.done; }, 30s)) return "timeout";
  return eval.text;
}

// "time readyState errorCode ended" of the page's video.
struct VideoState {
  double time = -1;
  int ready = -1;
  int error = -1;
  int ended = -1;
};

VideoState video_state(WebKitWebView* view) {
  const std::string text = evaluate(
      view,
      "(() => { const v = document.getElementById('v'); if (!v) return '-1 -1 -1 -1';"
      " return v.currentTime + ' ' + v.readyState + ' ' + (v.error ? v.error.code : 0) + ' ' +"
      " (v.ended ? 1 : 0); })()");
  VideoState s;
  std::sscanf(text.c_str(), "%lf %d %d %d", &s.time, &s.ready, &s.error, &s.ended);
  return s;
}

class PlayerPlayback : public ReviewTest {};

TEST_F(PlayerPlayback, AVideoElementPlaysAndSeeksThroughTheListener) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  const auto file = videos() / "play.mp4";
  const std::string make =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25"
      " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 -vf noise=alls=40:allf=t+u"
      " -c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 2M -pix_fmt yuv420p -c:a aac "
      "-b:a 96k -movflags +faststart '" +
      file.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto size = std::filesystem::file_size(file);
  ASSERT_GT(size, 3u * 1024 * 1024);
  // Seconds that the first 1 MiB answer holds at the file's mean rate.
  const double first_answer_s = 10.0 * 1048576.0 / static_cast<double>(size);

  const std::string rec = base::ids::new_uuid_v4();
  const std::string job = base::ids::new_uuid_v4();
  add_recording(rec, file.string());
  add_completed_job(job, rec, file.string(), 0, "");
  const std::string session = base::ids::new_uuid_v4();
  auto url = review::select_review_media(core_ptr(), job, session);
  ASSERT_TRUE(url) << url.error().message;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_media_playback_requires_user_gesture(webkit_web_view_get_settings(view),
                                                           FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  const std::string html = "<!doctype html><video id=v muted autoplay playsinline src=\"" + *url +
                           "\" width=320 height=240></video>";
  webkit_web_view_load_html(view, html.c_str(), nullptr);

  VideoState s;
  const bool played = spin_until(
      [&] {
        s = video_state(view);
        // A player that took the first answer for the whole file "ends"
        // there and jumps to the end: that is not playing on.
        return s.error > 0 || s.ended == 1 || s.time > first_answer_s + 1.0;
      },
      120s);
  EXPECT_TRUE(played) << "time " << s.time << " ready " << s.ready;
  EXPECT_EQ(s.ended, 0) << "time " << s.time;
  EXPECT_EQ(s.error, 0);
  EXPECT_GE(s.ready, 2);

  // A line's time button sets currentTime; the player fetches from there.
  // Paused, so that reaching the end two seconds later cannot be mistaken
  // for the seek.
  evaluate(view, "const v = document.getElementById('v'); v.pause(); v.currentTime = 8.0; 'ok'");
  const bool sought = spin_until(
      [&] {
        s = video_state(view);
        return s.error > 0 || s.ended == 1 || (s.time >= 8.0 && s.ready >= 2);
      },
      120s);
  EXPECT_TRUE(sought) << "time " << s.time << " ready " << s.ready;
  EXPECT_EQ(s.ended, 0) << "time " << s.time;
  EXPECT_EQ(s.error, 0);

  gtk_widget_destroy(window);
  spin_until([] { return false; }, 1s);
}

}  // namespace
}  // namespace plumacast::review_test
