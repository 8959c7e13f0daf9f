/*
 * Checks what evaluating a script in a hidden view gives back: which values become JSON, which
 * errors a stalled, closed or oversized answer brings, and that timers and the mute flag work.
 * Tests on a real view need a display and run inside with_loop, where each makes its view through
 * desktop::call, loads a page if it needs one, and then evaluates scripts. The last two tests pass
 * text straight to read_answer, so decoding and its size bound are checked without a view. Error
 * messages are compared in full, so rewording one fails here.
 */
#include "plumacast/desktop/webview_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtk_fixture.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/webview.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// Gives null after recording a non-fatal failure, so callers must assert the view before using it.
desktop::WebViewRef make_view(const std::string& label) {
  desktop::HiddenViewOptions options;
  options.label = label;
  auto made = desktop::call([&] { return desktop::create_hidden_view(options); }, 10s);
  EXPECT_TRUE(made && *made);
  // Two results are nested: the outer says whether the call ran within its 10 s, the inner whether
  // the view was made. Both must hold before the double dereference.
  return made && *made ? **made : nullptr;
}

// A failed load ends only this helper: a fatal assertion returns from the function it stands in,
// and the calling test goes on.
void load_page(const desktop::WebViewRef& view, const std::string& body) {
  auto st = desktop::load_html(view, "<!doctype html><html><body>" + body + "</body></html>",
                               "http://127.0.0.1/", 10s);
  ASSERT_TRUE(st) << st.error().message;
}

TEST(WebviewRuntime, CompletionValuesArriveAsJson) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([] {
    auto view = make_view("probe");
    ASSERT_TRUE(view);
    load_page(view, "<p id='x'>页面</p>");
    struct Case {
      const char* script;
      const char* json;  // the expected value's compact text
    };
    // A stringified answer is unwrapped once, so it and the plain value give the same JSON. In the
    // first slice the emoji takes two UTF-16 units and x one, so four units end on the first half
    // of the second emoji.
    const Case cases[] = {
        {"JSON.stringify({a: 1})", R"({"a":1})"},
        {"({a: 1})", R"({"a":1})"},
        {"[1, 'two', null]", R"([1,"two",null])"},
        {"42", "42"},
        {"true", "true"},
        {"null", "null"},
        {"undefined", "null"},
        {"JSON.stringify('内层')", R"("内层")"},
        // A string cut inside a surrogate pair: the lone half reads as
        // U+FFFD, in a stringified answer and in a plain one alike.
        {"JSON.stringify({t: '\\u{1F600}x\\u{1F600}'.slice(0, 4)})",
         "{\"t\":\"\U0001F600x\uFFFD\"}"},
        {"({t: '\\u{1F600}'.slice(0, 1) + '尾'})", "{\"t\":\"\uFFFD尾\"}"},
        {"document.getElementById('x').textContent", "null"},  // "页面" is no JSON text
    };
    for (const auto& c : cases) {
      auto v = desktop::evaluate_webview_json(view, c.script);
      // This row expects an error, so its json field is never compared.
      if (std::string(c.script).starts_with("document")) {
        ASSERT_FALSE(v) << c.script;
        EXPECT_EQ(v.error().message, "WebView2 内层返回值不是 JSON");
        continue;
      }
      // The streamed message is evaluated only when the assertion fails, so error() is not reached
      // on a good result.
      ASSERT_TRUE(v) << c.script << ": " << v.error().message;
      EXPECT_EQ(v->dump(), c.json) << c.script;
    }
    auto plain = desktop::evaluate_webview_json(view, "'abc'");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "WebView2 内层返回值不是 JSON");
    // A throwing script has no completion value either.
    auto thrown = desktop::evaluate_webview_json(view, "throw new Error('boom')");
    // A throw counts as success with null, so a caller cannot tell it from a script that returned
    // null.
    ASSERT_TRUE(thrown) << thrown.error().message;
    EXPECT_TRUE(thrown->is_null());
  });
}

TEST(WebviewRuntime, HiddenPagesKeepTheirTimersRunning) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([] {
    auto view = make_view("timers");
    ASSERT_TRUE(view);
    load_page(view, "<script>window.ticks = 0; setInterval(() => window.ticks++, 20);</script>");
    ASSERT_TRUE(desktop::keep_webview_running(view));
    std::this_thread::sleep_for(400ms);
    auto v = desktop::evaluate_webview_json(view, "window.ticks");
    ASSERT_TRUE(v) << v.error().message;
    // A 20 ms timer could tick about 20 times in 400 ms; asking for 5 leaves room for a slow
    // machine, yet timers slowed to one tick a second would fail.
    EXPECT_GE(v->get<int>(), 5);
  });
}

TEST(WebviewRuntime, AStalledPageTimesOutWithinBothWaits) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([] {
    auto view = make_view("stalled");
    ASSERT_TRUE(view);
    load_page(view, "<p>busy</p>");
    auto started = std::chrono::steady_clock::now();
    auto v = desktop::evaluate_webview_json(view, "for (;;) {}");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(v);
    // The running state is confirmed by the UI side, so only the answer waits.
    EXPECT_EQ(v.error().message, "WebView2 页面响应超时");
    // The lower limit shows that the call really waited for the page instead of failing at once;
    // the upper one keeps the total bounded.
    EXPECT_GE(took, 2900ms);
    EXPECT_LE(took, 6500ms);
    (void)desktop::call([&] { desktop::destroy_view(view); }, 5s);
  });
}

TEST(WebviewRuntime, AClosedViewFailsWithoutWaiting) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([] {
    auto view = make_view("closed");
    ASSERT_TRUE(view);
    ASSERT_TRUE(desktop::call([&] { desktop::destroy_view(view); }, 5s));
    // The reference outlives the destroyed view, so it can still be asked and must report itself
    // dead.
    EXPECT_FALSE(view->alive());
    auto started = std::chrono::steady_clock::now();
    auto running = desktop::keep_webview_running(view);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().message, "WebView2 后台运行状态回调关闭");
    auto v = desktop::evaluate_webview_json(view, "1");
    ASSERT_FALSE(v);
    // The same message as from keep_webview_running: evaluation fails at the running-state step,
    // before the script matters.
    EXPECT_EQ(v.error().message, "WebView2 后台运行状态回调关闭");
    // One clock covers both calls, so together they must take under a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  });
}

TEST(WebviewRuntime, AnAnswerAboveTheBoundFailsBeforeItIsRead) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([] {
    auto view = make_view("bounded");
    ASSERT_TRUE(view);
    load_page(view, "<p>big</p>");
    // The bound counts the JSON text the page returned: a stringified
    // answer by its content (quotes escaped in the engine's form still
    // count once), any other value by its JSON form.
    struct Case {
      const char* script;
      bool fits;
    };
    // The array rows count brackets and commas: 2 brackets, "10" and 48 times ",0" make 2 + 2 + 96
    // = 100 bytes, and "100" makes it 101. Fifty escaped quotes come to 50 × 2 + 2 = 102.
    const Case cases[] = {
        {"JSON.stringify('x'.repeat(98))", true},   // 100 bytes with its quotes
        {"JSON.stringify('x'.repeat(99))", false},  // 101
        {"JSON.stringify('\"'.repeat(49))", true},  // 49 escaped quotes: 100 bytes
        {"JSON.stringify('\"'.repeat(50))", false},
        {"[10].concat(Array(48).fill(0))", true},  // [10,0,…] of 100 bytes
        {"[100].concat(Array(48).fill(0))", false},
        {"'x'.repeat(101)", false},  // no JSON text, but too large before that
    };
    for (const auto& c : cases) {
      auto v = desktop::evaluate_webview_json(view, c.script, 100);
      if (c.fits) {
        EXPECT_TRUE(v) << c.script << ": " << v.error().message;
      } else {
        ASSERT_FALSE(v) << c.script;
        // The last row would otherwise fail as non-JSON; this message proves the size is checked
        // first.
        EXPECT_EQ(v.error().message, "WebView2 返回值超过 100 字节") << c.script;
      }
    }
    // Without a bound a large answer reads as before.
    auto big = desktop::evaluate_webview_json(view, "JSON.stringify('x'.repeat(100000))");
    ASSERT_TRUE(big) << big.error().message;
    // The decoded string has lost its two quotes, so the count is the bare 100000.
    EXPECT_EQ(big->get<std::string>().size(), 100000u);
  });
}

TEST(WebviewRuntime, MuteFollowsTheFlag) {
  PLUMACAST_REQUIRE_DISPLAY();
  desktop::testing::with_loop([] {
    auto view = make_view("audio");
    ASSERT_TRUE(view);
    // The second true shows that muting works again after the flag was cleared.
    for (bool muted : {true, false, true}) {
      ASSERT_TRUE(desktop::set_window_flag(view, muted));
      auto seen = desktop::call([&] { return desktop::is_muted(view); }, 5s);
      ASSERT_TRUE(seen);
      EXPECT_EQ(*seen, muted);
    }
  });
}

TEST(WebviewRuntimeAnswer, NonJsonAnswersAreCutToTheirFirst120Characters) {
  // 130 three-byte characters: the cut counts characters and never splits one.
  std::string han;
  for (int i = 0; i < 130; ++i) han += "页";
  std::string expected_han;
  for (int i = 0; i < 120; ++i) expected_han += "页";
  std::string ascii(200, 'x');
  struct Case {
    std::string text;
    std::string message;
  };
  // The 120 kept Chinese characters are 360 bytes; a cut at 120 bytes would leave only 40. The
  // last row is valid JSON on the outside, so it gets the inner message, which quotes no text.
  const Case cases[] = {
      {han, "WebView2 返回值不是 JSON：" + expected_han},
      {ascii, "WebView2 返回值不是 JSON：" + std::string(120, 'x')},
      {"{broken", "WebView2 返回值不是 JSON：{broken"},
      {"\"not json inside\"", "WebView2 内层返回值不是 JSON"},
  };
  for (const auto& c : cases) {
    auto v = desktop::read_answer(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message);
  }
  // The outer string is decoded first and its content then parsed, so the result is the object and
  // not a string.
  auto nested = desktop::read_answer(R"("{\"a\":[1,2]}")");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->dump(), R"({"a":[1,2]})");
}

TEST(WebviewRuntimeAnswer, TheSizeBoundIsCheckedOnTheReturnedText) {
  // Equals 16777216, the number spelled out in the expected message below; change both together.
  constexpr std::size_t kBound = 16u * 1024 * 1024;
  // A stringified answer as the engine hands it over: the JSON text of a
  // string whose content is `inner`.
  auto engine_form = [](const std::string& inner) { return base::json::Value(inner).dump(); };
  // In engine form this text is 4 bytes over the bound, from two outer quotes and two backslashes,
  // and must still fit because only the content counts.
  const std::string string_of_bound = "\"" + std::string(kBound - 2, 'x') + "\"";
  struct Case {
    std::string name;
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {"stringified, exactly the bound", engine_form(string_of_bound), true},
      {"stringified, one byte over", engine_form("\"" + std::string(kBound - 1, 'x') + "\""),
       false},
      {"a plain value of exactly the bound", "[" + std::string(kBound - 2, ' ') + "]", true},
      {"a plain value one byte over", "[" + std::string(kBound - 1, ' ') + "]", false},
      // Beyond any escaped form of the bound: refused before any parsing.
      {"a huge run of quotes", std::string(6 * kBound + 3, '"'), false},
      {"a broken object over the bound", "{" + std::string(kBound, ' '), false},
  };
  for (const auto& c : cases) {
    auto v = desktop::read_answer(c.text, kBound);
    if (c.fits) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message, "WebView2 返回值超过 16777216 字节") << c.name;
    }
  }
}

}  // namespace
}  // namespace plumacast
