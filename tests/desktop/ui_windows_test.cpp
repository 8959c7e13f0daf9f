// The UI views keep to the program's own page: whatever the page's script
// does, no foreign page is loaded, no loopback request is made and the
// bridge answers only that page.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtk_fixture.hpp"
#include "plumacast/desktop/windows.hpp"
#include "ui_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

TEST(UiWindows, OnlyTheOwnPageIsTheOwnPage) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"plumacast://app/index.html", true},
      {"plumacast://app/index.html?window=mini", true},
      {"plumacast://app/index.html?window=main#rooms", true},
      {"plumacast://app/other.html", false},
      {"plumacast://app/style.css", false},
      {"plumacast://app/", false},
      {"plumacast://evil/index.html", false},
      {"plumacast://user@app/index.html", false},
      {"plumacast://app:80/index.html", false},
      {"http://app/index.html", false},
      {"http://127.0.0.1:8080/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
      {"plumacast:index.html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::is_own_page_uri(c.uri, "plumacast", "index.html"), c.own) << c.uri;
}

// Each script is the page's own doing: a plain navigation, a link click, a
// new window, a frame, a form, another page of the own scheme. Afterwards
// the view still shows its page, the loopback server saw nothing, and the
// page's own bridge still answers.
TEST(UiWindows, APageThatNavigatesItselfStaysOnItsPage) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    ensure_ui_windows();
    ForeignSite site;
    const base::json::Value to = site.url();
    const std::string scripts[] = {
        "location.href = " + to.dump(),
        "location.replace(" + to.dump() + ")",
        "{ const a = document.createElement('a'); a.href = " + to.dump() +
            "; document.body.append(a); a.click(); }",
        "{ const a = document.createElement('a'); a.href = " + to.dump() +
            "; a.target = '_blank'; document.body.append(a); a.click(); }",
        "window.open(" + to.dump() + ")",
        "{ const f = document.createElement('iframe'); f.src = " + to.dump() +
            "; document.body.append(f); }",
        "{ const f = document.createElement('form'); f.method = 'post'; f.action = " + to.dump() +
            "; document.body.append(f); f.submit(); }",
        "location.href = 'plumacast://app/style.css'",
        "location.href = 'file:///etc/hostname'",
    };
    (void)bridge_log().take();
    for (const char* label : {"main", "mini"}) {
      auto view = ui_view(label);
      ASSERT_TRUE(view);
      for (const auto& script : scripts) {
        ASSERT_TRUE(desktop::evaluate_webview_json(view, script + "; null")) << script;
        // A refused load leaves nothing to wait for; give an allowed one time to show.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(view_href(view), own_page(label)) << label << ": " << script;
        EXPECT_EQ(site.requests(), 0) << label << ": " << script;
      }
      // The page is still the live one: its bridge answers it.
      auto answer = desktop::evaluate_webview_json(
          view,
          "window.__answer = null; webkit.messageHandlers.plumacast.postMessage("
          "{cmd: 'own_call', args: {}}).then(v => { window.__answer = v; }); null");
      ASSERT_TRUE(answer);
      base::json::Value got;
      for (int i = 0; i < 100 && got != "ok"; ++i) {
        std::this_thread::sleep_for(50ms);
        auto v = desktop::evaluate_webview_json(view, "JSON.stringify(window.__answer)");
        if (v) got = *v;
      }
      EXPECT_EQ(got, "ok") << label;
      auto frames = desktop::evaluate_webview_json(view, "window.frames.length");
      ASSERT_TRUE(frames);
      // A refused frame stays empty: it shows no page of the server.
      EXPECT_EQ(site.requests(), 0) << label;
    }
    EXPECT_EQ(site.requests(), 0);
    // The page polls its snapshot meanwhile; besides that, only its own calls arrived.
    std::vector<std::string> calls;
    for (auto& c : bridge_log().take())
      if (!c.ends_with(" get_snapshot")) calls.push_back(c);
    EXPECT_EQ(calls, (std::vector<std::string>{"main own_call", "mini own_call"}));
  });
}

// A page in an endless loop: its reload cannot reach it, so after the grace
// its process is ended and both windows (which share it) load the page
// again; both bridges answer afterwards.
TEST(UiWindows, AHungPageComesBackInBothWindows) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    ensure_ui_windows();
    const auto main = ui_view("main");
    const auto mini = ui_view("mini");
    ASSERT_TRUE(main && mini);
    for (const auto& view : {main, mini})
      ASSERT_TRUE(desktop::evaluate_webview_json(view, "window.__old = true"));
    ASSERT_TRUE(desktop::evaluate_webview_json(main, "setTimeout(() => { for (;;) {} }, 0), true"));
    bool hung = false;
    for (int i = 0; i < 20 && !hung; ++i) {
      hung = !desktop::evaluate_webview_json(main, "1");
      if (!hung) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(hung);
    auto reloaded = desktop::call_status([] { return desktop::reload_ui_page("main", 2s); }, 5s);
    ASSERT_TRUE(reloaded) << reloaded.error().message;

    // A generous bound for a loaded machine, not a measured time.
    for (const auto& [label, view] : {std::pair{"main", main}, std::pair{"mini", mini}}) {
      const std::string fresh = "JSON.stringify(window.__old === undefined && location.href === " +
                                own_page(label).dump() +
                                " && document.readyState === 'complete' && !!window.webkit)";
      bool back = false;
      const auto until = std::chrono::steady_clock::now() + 45s;
      while (!back && std::chrono::steady_clock::now() < until) {
        auto v = desktop::evaluate_webview_json(view, fresh);
        back = v && *v == base::json::Value(true);
        if (!back) std::this_thread::sleep_for(200ms);
      }
      ASSERT_TRUE(back) << label;
    }
    (void)bridge_log().take();
    for (const auto& view : {main, mini}) {
      ASSERT_TRUE(desktop::evaluate_webview_json(
          view,
          "webkit.messageHandlers.plumacast.postMessage({cmd: 'after_hang', args: {}})"
          ".then((v) => { window.__answer = v; }), true"));
    }
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      auto a = desktop::evaluate_webview_json(main, "JSON.stringify(window.__answer)");
      auto b = desktop::evaluate_webview_json(mini, "JSON.stringify(window.__answer)");
      answered = a && b && *a == base::json::Value("ok") && *b == base::json::Value("ok");
      if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered);
    // The page's own calls (its polling) may come in between.
    auto calls = bridge_log().take();
    std::erase_if(calls, [](const std::string& c) { return !c.ends_with(" after_hang"); });
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"main after_hang", "mini after_hang"}));
  });
}

}  // namespace
}  // namespace plumacast
