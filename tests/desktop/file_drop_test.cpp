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
#include "ui_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::file_uri;
using desktop::testing::with_loop;

const std::string kOdd = "/tmp/录像 \"引号\" 'x' \\back\nline.mp4";

TEST(FileDrop, UriListsGiveLocalPathsOnly) {
  struct Case {
    std::string name;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"plain", "file:///tmp/a.mp4\r\nfile:///home/u/b.flv\r\n", {"/tmp/a.mp4", "/home/u/b.flv"}},
      {"odd characters", desktop::testing::file_uri(kOdd) + "\r\n", {kOdd}},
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
  desktop::testing::with_loop([] {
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
    drop("# comment\r\n" + desktop::testing::file_uri(kOdd) + "\r\nhttps://example.com/x\r\n");
    over(false);

    base::json::Value expected = base::json::Value::array();
    expected.push_back(base::json::Value::array({"/tmp/a.mp4", "/tmp/b c.flv"}));
    expected.push_back(base::json::Value::array({kOdd}));
    // Scripts run in order, so the read-back sees every earlier call; the
    // loop only covers a slow web process.
    base::json::Value drops;
    for (int i = 0; i < 50; ++i) {
      auto v = desktop::evaluate_webview_json(view, "JSON.stringify(drops)");
      ASSERT_TRUE(v) << v.error().message;
      drops = *v;
      if (drops.size() >= expected.size()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(drops, expected);
    auto overs = desktop::evaluate_webview_json(view, "JSON.stringify(overs)");
    ASSERT_TRUE(overs) << overs.error().message;
    EXPECT_EQ(overs->dump(), "[true,false]");
    // The page was not replaced by a dropped file.
    auto href = desktop::evaluate_webview_json(view, "JSON.stringify(location.href)");
    ASSERT_TRUE(href);
    EXPECT_EQ(*href, "http://127.0.0.1/");
    ASSERT_TRUE(desktop::call([&] { desktop::destroy_view(view); }, 5s));
  });
}

// Real drags onto both UI windows: a file reaches the page of the window it
// was dropped on; a dropped link reaches nothing (no page call, no load, the
// page stays), whichever type the drag offers it as.
TEST(FileDrop, RealDragsOntoBothWindows) {
  PLUMACAST_REQUIRE_DISPLAY();
  if (!desktop::testing::have_xdotool()) GTEST_SKIP() << "no xdotool";
  desktop::testing::with_loop([] {
    using namespace desktop::testing;
    ensure_ui_windows();
    // A file that exists, so WebKit's own drop handling would open it.
    const std::string dropped = ::testing::TempDir() + "录像 a.txt";
    { std::ofstream(dropped) << "not the page"; }
    ForeignSite site;
    (void)bridge_log().take();
    for (const char* label : {"main", "mini"}) {
      auto view = ui_view(label);
      ASSERT_TRUE(view);
      ASSERT_TRUE(desktop::evaluate_webview_json(
          view,
          "window.drops = []; window.overs = [];"
          "window.__plumacastDrop = p => { drops.push(p); };"
          "window.__plumacastDragOver = o => { overs.push(o); }; null"));
      drag_onto(label, "text/uri-list", file_uri(dropped));
      base::json::Value drops;
      for (int i = 0; i < 100 && drops.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        auto v = desktop::evaluate_webview_json(view, "JSON.stringify(drops)");
        if (v) drops = *v;
      }
      EXPECT_EQ(drops, base::json::Value::array({base::json::Value::array({dropped})})) << label;
      auto overs = desktop::evaluate_webview_json(view, "JSON.stringify(overs)");
      ASSERT_TRUE(overs);
      EXPECT_EQ(overs->dump(), "[true,false]") << label;
      // WebKit did not load the dropped file in place of the page.
      EXPECT_EQ(view_href(view), own_page(label));

      for (const char* type : {"text/uri-list", "_NETSCAPE_URL", "text/plain"}) {
        drag_onto(label, type, site.url());
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(view_href(view), own_page(label)) << label << " " << type;
      }
      auto after = desktop::evaluate_webview_json(view, "JSON.stringify(drops.length)");
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, 1) << label;
    }
    EXPECT_EQ(site.requests(), 0);
    for (const auto& c : bridge_log().take()) EXPECT_TRUE(c.ends_with(" get_snapshot")) << c;
    std::filesystem::remove(dropped);
  });
}

}  // namespace
}  // namespace plumacast
