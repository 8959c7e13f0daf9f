// The UI views keep to the program's own page: whatever the page's script
// does, no foreign page is loaded, no loopback request is made and the
// bridge answers only that page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtk_fixture.hpp"
#include "plumacast/desktop/session.hpp"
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

// Both pages draw on the processor: composited on GL, their web process
// held a GL context, most of the memory it had beyond a bare view's. The
// mini window's view joins the main one's running process, where a policy
// changed after the page was made ends that process: its page must still
// answer once both have loaded.
TEST(UiWindows, BothPagesDrawWithoutGl) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    ensure_ui_windows();
    for (const char* label : {"main", "mini"}) {
      auto view = ui_view(label);
      ASSERT_TRUE(view);
      auto policy = desktop::call(
          [view] {
            WebKitWebView* v = view->impl().view_ref();
            auto p =
                webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(v));
            g_object_unref(v);
            return p;
          },
          5s);
      ASSERT_TRUE(policy);
      EXPECT_EQ(*policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << label;
      auto href = desktop::evaluate_webview_json(view, "JSON.stringify(location.href)");
      ASSERT_TRUE(href) << label << ": " << href.error().message;
      EXPECT_EQ(*href, own_page(label));
    }
  });
}

// A fixed-size window takes the size its page asks for, within bounds, and
// keeps the place the user gave it (it never jumps back to a corner), moved
// only as far as it takes to stay whole on the screen; the place it rests at
// after a move is reported. On a screen without a compositor (the test
// server has none) it is opaque in the bar's colour. The main window, which
// the user sizes, ignores the request. (Runs before the hung-page test:
// after a page process is ended and replaced, WebKit keeps the view from
// shrinking below the size it had.)
TEST(UiWindows, AFixedWindowTakesTheSizeItsPageAsksForWhereTheUserPutIt) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    ensure_ui_windows();
    struct Geometry {
      int x = 0, y = 0, width = 0, height = 0;
      bool operator==(const Geometry&) const = default;
    };
    const auto geometry = [](const char* label) {
      return *desktop::call(
          [label] {
            GtkWidget* w = desktop::window_view(label)->impl().window_ref();
            Geometry g;
            gtk_window_get_position(GTK_WINDOW(w), &g.x, &g.y);
            gtk_window_get_size(GTK_WINDOW(w), &g.width, &g.height);
            g_object_unref(w);
            return g;
          },
          5s);
    };
    const auto ask = [](const char* label, const std::string& args) {
      ASSERT_TRUE(desktop::evaluate_webview_json(
          ui_view(label),
          "webkit.messageHandlers.plumacast.postMessage({cmd: 'window:fit_content', "
          "args: " +
              args + "}), null"));
    };
    const auto move = [](int x, int y) {  // as the window manager moves it
      ASSERT_TRUE(desktop::call(
          [x, y] {
            GtkWidget* w = desktop::window_view("mini")->impl().window_ref();
            gtk_window_move(GTK_WINDOW(w), x, y);
            g_object_unref(w);
          },
          5s));
    };
    const auto settles_at = [&](const Geometry& want, const std::string& what) {
      Geometry got;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while ((got = geometry("mini")) != want && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(got, want) << what << ": " << got.x << "," << got.y << " " << got.width << "x"
                           << got.height;
    };
    const Geometry main_before = geometry("main");
    const Geometry mini_before = geometry("mini");
    struct Case {
      std::string args;
      int width, height;
      int x, y;  // where it stays
    };
    // The test server's screen is 1280 × 800 and has no panels. The window
    // sits where the fixture put it, then where the "user" moves it: near
    // the bottom-right edge, so that growing would push it off the screen.
    const Case at_place[] = {
        {"{width: 480.4, height: 70}", 481, 70, mini_before.x, mini_before.y},
        {"{width: 5000, height: 1}", 720, 48, mini_before.x, mini_before.y},
        {"{width: 'wide', height: 70}", 720, 48, mini_before.x, mini_before.y},  // ignored
        {"{width: 300, height: 90}", 300, 90, mini_before.x, mini_before.y},
    };
    for (const auto& c : at_place) {
      ask("mini", c.args);
      settles_at({c.x, c.y, c.width, c.height}, c.args);
    }
    (void)moves_log().take();
    move(1100, 740);
    std::vector<std::string> moves;
    const auto reported = std::chrono::steady_clock::now() + 10s;
    while ((moves = moves_log().calls_now()).empty() && std::chrono::steady_clock::now() < reported)
      std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.front(), "mini 1100,740");
    const Case near_edge[] = {
        {"{width: 120, height: 40}", 240, 48, 1280 - 240, 740},
        {"{width: 480, height: 70}", 480, 70, 1280 - 480, 800 - 70},
        {"{width: 300, height: 90}", 300, 90, 1280 - 480, 800 - 90},  // no further back
    };
    for (const auto& c : near_edge) {
      ask("mini", c.args);
      settles_at({c.x, c.y, c.width, c.height}, c.args);
    }
    // A place remembered from a larger screen comes back whole on this one.
    ASSERT_TRUE(desktop::call_status([] { return desktop::place_window("mini", 1900, -40); }, 5s));
    settles_at({1280 - 300, 0, 300, 90}, "placed off the screen");
    ask("main", "{width: 300, height: 90}");
    // Answered in order: once mini's next request is through, main's was handled.
    ask("mini", "{width: 320, height: 90}");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (geometry("mini").width != 320 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(geometry("main"), main_before);
    auto opaque = desktop::call(
        [] {
          GdkRGBA colour{};
          auto view = desktop::window_view("mini");
          WebKitWebView* v = view->impl().view_ref();
          webkit_web_view_get_background_color(v, &colour);
          g_object_unref(v);
          return !gdk_screen_is_composited(gdk_screen_get_default()) && colour.alpha == 1.0 &&
                 static_cast<int>(colour.red * 255 + 0.5) == 29;
        },
        5s);
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(*opaque);
    // Back where the other tests of this program expect it.
    ask("mini", "{width: " + std::to_string(mini_before.width) +
                    ", height: " + std::to_string(mini_before.height) + "}");
    move(mini_before.x, mini_before.y);
    settles_at(mini_before, "restored");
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

// The page's confirm, alert and prompt come up as the program's own dialog,
// a modal child of the window that asked, titled with the program's name and
// answering in Chinese; the page gets the button the user pressed (closing
// the dialog is a cancel).
TEST(UiWindows, ThePagesDialogsAreTheProgramsOwn) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    ensure_ui_windows();
    struct Case {
      const char* window;
      const char* script;
      const char* text;
      int response;
      bool has_cancel;
      const char* answer;  // the JSON of {answer: the dialog's result}
    };
    const Case cases[] = {
        {"main", "confirm('删除这个主播？录制文件不会被删除。')",
         "删除这个主播？录制文件不会被删除。", GTK_RESPONSE_OK, true, R"({"answer":true})"},
        {"main", "confirm('清空全部事件日志？')", "清空全部事件日志？", GTK_RESPONSE_CANCEL, true,
         R"({"answer":false})"},
        {"main", "confirm('导入备份？')", "导入备份？", GTK_RESPONSE_DELETE_EVENT, true,
         R"({"answer":false})"},
        {"mini", "confirm('停止全部录制？')", "停止全部录制？", GTK_RESPONSE_OK, true,
         R"({"answer":true})"},
        {"main", "alert('已导出')", "已导出", GTK_RESPONSE_OK, false, "{}"},
        {"main", "prompt('主播名称', '主播甲')", "主播名称", GTK_RESPONSE_OK, true,
         R"({"answer":"主播甲"})"},
        {"main", "prompt('主播名称', '主播甲')", "主播名称", GTK_RESPONSE_CANCEL, true,
         R"({"answer":null})"},
    };
    for (const auto& c : cases) {
      auto view = ui_view(c.window);
      ASSERT_TRUE(view);
      // The dialog holds the page's script until it is answered: started from
      // a timer, the evaluation itself returns at once.
      const std::string start = std::string(
                                    "window.__dialog = '\"waiting\"'; setTimeout(() => { "
                                    "window.__dialog = JSON.stringify({answer: ") +
                                c.script + "}); }, 0); null";
      ASSERT_TRUE(desktop::evaluate_webview_json(view, start)) << c.script;
      const ShownDialog shown = wait_for_message_dialog(20s);
      ASSERT_TRUE(shown.dialog) << c.script;
      EXPECT_EQ(shown.title, "泰萨直播录屏") << c.script;
      EXPECT_EQ(shown.text, c.text);
      EXPECT_EQ(shown.parent_role, c.window) << c.script;
      EXPECT_TRUE(shown.modal) << c.script;
      EXPECT_EQ(shown.ok, "确定") << c.script;
      EXPECT_EQ(shown.cancel, c.has_cancel ? "取消" : "") << c.script;
      GtkDialog* dialog = shown.dialog;
      const int response = c.response;
      ASSERT_TRUE(desktop::call([dialog, response] { gtk_dialog_response(dialog, response); }, 5s));
      base::json::Value got = "waiting";
      const auto answered = std::chrono::steady_clock::now() + 20s;
      while (got == base::json::Value("waiting") && std::chrono::steady_clock::now() < answered) {
        auto v = desktop::evaluate_webview_json(view, "window.__dialog");
        if (v) got = *v;
        if (got == base::json::Value("waiting")) std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(got, *base::json::parse(c.answer, base::json::Repeats::last_wins)) << c.script;
      // Answered, the dialog is gone.
      auto left = desktop::call([] { return find_message_dialog().dialog != nullptr; }, 5s);
      ASSERT_TRUE(left);
      EXPECT_FALSE(*left) << c.script;
    }
  });
}

// A save dialog is a modal child of the main window and opens in the folder
// its caller names, else in the user's Documents (home without one), never
// in the program's working folder.
TEST(UiWindows, SaveDialogsOpenOverTheMainWindowInTheirFolder) {
  PLUMACAST_REQUIRE_DISPLAY();
  with_loop([] {
    ensure_ui_windows();
    char pattern[] = "/tmp/plumacast-save-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = std::filesystem::path(pattern) / "录像";
    std::filesystem::create_directories(folder);
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    std::string fallback = documents ? documents : g_get_home_dir();
    std::error_code ec;
    if (!std::filesystem::is_directory(fallback, ec)) fallback = g_get_home_dir();
    struct Case {
      std::string start;
      std::string expected;
    };
    const Case cases[] = {{folder.string(), folder.string()}, {"", fallback}};
    for (const auto& c : cases) {
      desktop::DialogOptions options;
      options.title = "导出逐字稿";
      options.default_name = "直播_逐字稿.txt";
      options.start_folder = c.start;
      std::optional<base::Result<std::optional<std::string>>> answer;
      std::thread asking([&] { answer = desktop::save_file_dialog(options); });
      struct Seen {
        GtkDialog* dialog = nullptr;
        std::string parent_role, folder, title;
        bool modal = false;
      };
      Seen seen;
      const auto until = std::chrono::steady_clock::now() + 20s;
      // The chooser learns its folder once shown: wait for both.
      while ((!seen.dialog || seen.folder.empty()) && std::chrono::steady_clock::now() < until) {
        auto found = desktop::call(
            [] {
              Seen s;
              GList* all = gtk_window_list_toplevels();
              for (GList* l = all; l && !s.dialog; l = l->next) {
                if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) ||
                    !gtk_widget_get_visible(GTK_WIDGET(l->data)))
                  continue;
                GtkWindow* window = GTK_WINDOW(l->data);
                s.dialog = GTK_DIALOG(window);
                GtkWindow* parent = gtk_window_get_transient_for(window);
                const char* role = parent ? gtk_window_get_role(parent) : nullptr;
                s.parent_role = role ? role : "";
                s.modal = gtk_window_get_modal(window);
                s.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
                if (gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window))) {
                  s.folder = f;
                  g_free(f);
                }
              }
              g_list_free(all);
              return s;
            },
            5s);
        if (found) seen = *found;
        if (!seen.dialog || seen.folder.empty()) std::this_thread::sleep_for(50ms);
      }
      if (seen.dialog) {  // answered before any check, so the asking thread ends
        GtkDialog* dialog = seen.dialog;
        ASSERT_TRUE(
            desktop::call([dialog] { gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL); }, 5s));
      }
      asking.join();
      ASSERT_TRUE(seen.dialog) << c.start;
      EXPECT_EQ(seen.title, "导出逐字稿");
      EXPECT_EQ(seen.parent_role, "main") << c.start;
      EXPECT_TRUE(seen.modal) << c.start;
      EXPECT_EQ(seen.folder, c.expected) << c.start;
      ASSERT_TRUE(answer && *answer) << c.start;
      EXPECT_FALSE(answer->value().has_value()) << "cancelled";
    }
    std::filesystem::remove_all(pattern, ec);
  });
}

}  // namespace
}  // namespace plumacast
