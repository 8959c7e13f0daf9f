#include "plumacast/desktop/file_drop.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtk_fixture.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/desktop/webview.hpp"
#include "plumacast/desktop/webview_runtime.hpp"
#include "plumacast/desktop/windows.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// A file URI the way file managers write it: every byte outside the
// unreserved set and '/' percent-encoded.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

json::Value view_href(const desktop::WebViewRef& view) {
  auto v = webview_runtime::evaluate_webview_json(view, "JSON.stringify(location.href)");
  return v ? *v : json::Value();
}

const std::string kOdd = "/tmp/录像 \"引号\" 'x' \\back\nline.mp4";

TEST(FileDrop, UriListsGiveLocalPathsOnly) {
  struct Case {
    std::string name;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"plain", "file:///tmp/a.mp4\r\nfile:///home/u/b.flv\r\n", {"/tmp/a.mp4", "/home/u/b.flv"}},
      {"odd characters", file_uri(kOdd) + "\r\n", {kOdd}},
      {"comments and other schemes",
       "# from a browser\r\nhttps://example.com/x.mp4\r\nfile:///tmp/c.ts\r\nsmb://nas/v.mp4\r\n",
       {"/tmp/c.ts"}},
      {"hosts", "file://otherhost/tmp/x.mp4\r\nfile://localhost/tmp/y.mp4\r\n", {"/tmp/y.mp4"}},
      {"not UTF-8", "file:///tmp/%FF%FE.mp4\r\nfile:///tmp/ok.mp4", {"/tmp/ok.mp4"}},
      {"empty", "", {}},
      {"no line end", "file:///tmp/last.mp4", {"/tmp/last.mp4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::paths_from_uri_list(c.list), c.paths) << c.name;
}

// The page records what the shell hands it; the drop handler's work runs on
// a real view and is read back by script evaluation.
TEST(FileDrop, PageReceivesDroppedPathsAsData) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    desktop::HiddenViewOptions options;
    options.label = "main";
    auto made = desktop::call([&] { return desktop::create_hidden_view(options); }, 10s);
    ASSERT_TRUE(made && *made);
    desktop::WebViewRef view = **made;
    auto loaded = desktop::load_html(view,
                                     "<!doctype html><html><body><script>"
                                     "window.drops = []; window.overs = [];"
                                     "window.__plumacastDrop = p => { drops.push(p); };"
                                     "window.__plumacastDragOver = o => { overs.push(o); };"
                                     "</script></body></html>",
                                     "http://127.0.0.1/", 10s);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(desktop::call(
        [&] {
          desktop::accept_file_drops(view);
          desktop::accept_file_drops(view);  // a second call adds no second handler
        },
        5s));

    auto drop = [&](const std::string& list) {
      ASSERT_TRUE(desktop::call([&] { desktop::deliver_drop(view, list); }, 5s));
    };
    auto over = [&](bool o) {
      ASSERT_TRUE(desktop::call([&] { desktop::deliver_drag_over(view, o); }, 5s));
    };
    over(true);
    drop("file:///tmp/a.mp4\r\nfile:///tmp/b%20c.flv\r\n");
    drop("");                                     // nothing to hand over: no call
    drop("https://example.com/only-a-link.mp4");  // no file: no call
    drop("# comment\r\n" + file_uri(kOdd) + "\r\nhttps://example.com/x\r\n");
    over(false);

    json::Value expected = json::Value::array();
    expected.push_back(json::Value::array({"/tmp/a.mp4", "/tmp/b c.flv"}));
    expected.push_back(json::Value::array({kOdd}));
    // Scripts run in order, so the read-back sees every earlier call; the
    // loop only covers a slow web process.
    json::Value drops;
    for (int i = 0; i < 50; ++i) {
      auto v = webview_runtime::evaluate_webview_json(view, "JSON.stringify(drops)");
      ASSERT_TRUE(v) << v.error().message;
      drops = *v;
      if (drops.size() >= expected.size()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(drops, expected);
    auto overs = webview_runtime::evaluate_webview_json(view, "JSON.stringify(overs)");
    ASSERT_TRUE(overs) << overs.error().message;
    EXPECT_EQ(overs->dump(), "[true,false]");
    // The page was not replaced by a dropped file.
    auto href = webview_runtime::evaluate_webview_json(view, "JSON.stringify(location.href)");
    ASSERT_TRUE(href);
    EXPECT_EQ(*href, "http://127.0.0.1/");
    ASSERT_TRUE(desktop::call([&] { desktop::destroy_view(view); }, 5s));
  });
}

// A real drag under the X server: a GTK drag source offering a file list,
// pressed and moved onto the "main" window by XTest (xdotool), so the view's
// own drag signals run, not just the handler's work.
struct DragSource {
  GtkWidget* window = nullptr;
  std::string uris;
};

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* source = static_cast<DragSource*>(p);
  gchar* list[] = {source->uris.data(), nullptr};
  gtk_selection_data_set_uris(data, list);
}

bool run_xdotool(const std::string& args) {
  return std::system(("xdotool " + args).c_str()) == 0;
}

TEST(FileDrop, RealDragOntoTheMainWindowReachesThePage) {
  PLUMACAST_REQUIRE_DISPLAY();
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  with_loop([] {
    desktop::WindowConfig main;
    main.label = "main";
    main.title = "drop";
    main.width = 600;
    main.height = 400;
    desktop::UiOptions ui;  // in-memory web data
    auto built = desktop::call_status([&] { return desktop::create_ui_windows({main}, ui); }, 10s);
    ASSERT_TRUE(built) << built.error().message;
    auto view = *desktop::call([] { return desktop::window_view("main"); }, 5s);
    ASSERT_TRUE(view);
    // The view starts on about:blank; wait for the page itself.
    const json::Value page = desktop::page_uri("plumacast", "index.html") + "?window=main";
    json::Value state;
    for (int i = 0; i < 100 && state != "complete"; ++i) {
      std::this_thread::sleep_for(50ms);
      auto v = webview_runtime::evaluate_webview_json(
          view,
          "JSON.stringify(location.href == " + page.dump() + " ? document.readyState : 'loading')");
      if (v) state = *v;
    }
    ASSERT_EQ(state, "complete");
    ASSERT_TRUE(webview_runtime::evaluate_webview_json(
        view,
        "window.drops = []; window.overs = [];"
        "window.__plumacastDrop = p => { drops.push(p); };"
        "window.__plumacastDragOver = o => { overs.push(o); }; null"));

    DragSource source;
    // A file that exists, so WebKit's own drop handling would open it.
    const std::string dropped = ::testing::TempDir() + "录像 a.txt";
    { std::ofstream(dropped) << "not the page"; }
    source.uris = file_uri(dropped);
    int x = 0, y = 0;
    ASSERT_TRUE(desktop::call(
        [&] {
          desktop::accept_file_drops(view);
          GtkWidget* window = view->impl().window_ref();
          gtk_window_move(GTK_WINDOW(window), 300, 100);
          g_object_unref(window);
          source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
          gtk_window_set_decorated(GTK_WINDOW(source.window), FALSE);
          gtk_window_set_default_size(GTK_WINDOW(source.window), 150, 150);
          gtk_window_move(GTK_WINDOW(source.window), 20, 20);
          GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
          gtk_drag_source_set(source.window, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
          g_signal_connect(source.window, "drag-data-get", G_CALLBACK(give_uris), &source);
          gtk_widget_show_all(source.window);
        },
        5s));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(desktop::call(
        [&] {
          WebKitWebView* v = view->impl().view_ref();
          gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(v)), &x, &y);
          g_object_unref(v);
        },
        5s));
    std::string over = std::to_string(x + 300) + " " + std::to_string(y + 200);
    std::string near = std::to_string(x + 310) + " " + std::to_string(y + 210);
    ASSERT_TRUE(
        run_xdotool("mousemove 90 90 sleep 0.2 mousedown 1 sleep 0.2 mousemove 110 110 "
                    "sleep 0.2 mousemove 130 130 sleep 0.3 mousemove " +
                    over + " sleep 0.3 mousemove " + near + " sleep 0.3 mouseup 1"));
    json::Value drops;
    for (int i = 0; i < 100 && drops.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      auto v = webview_runtime::evaluate_webview_json(view, "JSON.stringify(drops)");
      if (v) drops = *v;
    }
    EXPECT_EQ(drops, json::Value::array({json::Value::array({dropped})}));
    auto overs = webview_runtime::evaluate_webview_json(view, "JSON.stringify(overs)");
    ASSERT_TRUE(overs);
    EXPECT_EQ(overs->dump(), "[true,false]");
    // WebKit did not load the dropped file in place of the page.
    EXPECT_EQ(view_href(view), page);
    (void)desktop::call([&] { gtk_widget_destroy(source.window); }, 5s);
    std::filesystem::remove(dropped);
  });
}

}  // namespace
}  // namespace plumacast
