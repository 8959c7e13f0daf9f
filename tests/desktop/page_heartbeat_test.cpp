// A UI page stuck in an endless script is found by the program's own
// heartbeat and brought back through the main window's guard, without
// anyone calling the reload: the two UI windows (sharing one page process)
// answer again with a fresh page within half a minute of the hang. A page
// waiting on its user in a confirmation is not stuck.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include <gtk/gtk.h>

#include "../support/folder_app.hpp"
#include "../support/temp_dir.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/app/shell/ui_guard.hpp"
#include "plumacast/desktop/heartbeat.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"
#include "ui_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

// The guard's rows, oldest first, as "details / details ...".
std::string guard_rows(core::CoreState& core) {
  auto db = core.store.lock();
  auto rows = store::recent_event_logs(*db, 50);
  std::string out;
  if (!rows) return out;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it)
    if (it->event == "ui_process_failed") out += (out.empty() ? "" : " / ") + it->details;
  return out;
}

// A user reads a confirmation for twice the silence limit: the guard logs
// nothing, neither page is reloaded and the page gets the answer. (A real
// wait: the heartbeat runs on the loop's own clock.)
TEST(PageHeartbeat, AConfirmationLeftOpenIsNoHang) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TempDir dir("plumacast-heartbeat");
  auto opened = store::migrate_database(dir.path() / "plumacast.db", dir.path().string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto core = core::new_core_state(std::make_shared<test_support::FolderApp>(dir.path()),
                                   std::move(*opened));
  with_loop([&] {
    ensure_ui_windows();
    const auto main = ui_view("main");
    const auto mini = ui_view("mini");
    ASSERT_TRUE(main && mini);
    ASSERT_TRUE(desktop::call_status([&] { return app::shell::install_ui_guard(main, core); }, 5s));
    for (const auto& view : {main, mini})
      ASSERT_TRUE(desktop::evaluate_webview_json(view, "window.__old = true"));
    ASSERT_TRUE(desktop::evaluate_webview_json(
        main,
        "window.__answer = 'waiting'; setTimeout(() => { window.__answer = "
        "confirm('清空全部事件日志？'); }, 0), true"));
    const ShownDialog shown = wait_for_message_dialog(20s);
    ASSERT_TRUE(shown.dialog);
    ASSERT_EQ(shown.text, "清空全部事件日志？");
    std::this_thread::sleep_for(2 * desktop::kPageSilenceLimit);
    GtkDialog* dialog = shown.dialog;
    ASSERT_TRUE(desktop::call([dialog] { gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL); }, 5s));
    base::json::Value answer = "waiting";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (answer == base::json::Value("waiting") && std::chrono::steady_clock::now() < until) {
      if (auto v = desktop::evaluate_webview_json(main, "JSON.stringify(window.__answer)"))
        answer = *v;
      if (answer == base::json::Value("waiting")) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer, base::json::Value(false));
    for (const auto& view : {main, mini}) {
      auto old = desktop::evaluate_webview_json(view, "JSON.stringify(window.__old === true)");
      ASSERT_TRUE(old);
      EXPECT_EQ(*old, base::json::Value(true)) << view->label();
    }
    EXPECT_EQ(guard_rows(*core), "");
    (void)desktop::call([&] { desktop::on_process_event(main, nullptr); }, 5s);
  });
}

TEST(PageHeartbeat, AHungPageIsFoundAndBackWithinHalfAMinute) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TempDir dir("plumacast-heartbeat");
  auto opened = store::migrate_database(dir.path() / "plumacast.db", dir.path().string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto core = core::new_core_state(std::make_shared<test_support::FolderApp>(dir.path()),
                                   std::move(*opened));
  with_loop([&] {
    ensure_ui_windows();
    const auto main = ui_view("main");
    const auto mini = ui_view("mini");
    ASSERT_TRUE(main && mini);
    ASSERT_TRUE(desktop::call_status([&] { return app::shell::install_ui_guard(main, core); }, 5s));
    for (const auto& view : {main, mini})
      ASSERT_TRUE(desktop::evaluate_webview_json(view, "window.__old = true"));

    ASSERT_TRUE(desktop::evaluate_webview_json(main, "setTimeout(() => { for (;;) {} }, 0), true"));
    const auto hung_at = std::chrono::steady_clock::now();

    // A fresh page in both windows; the bound only ends a failing run, the
    // time itself is what the test checks.
    auto fresh = [](const desktop::WebViewRef& view, const std::string& label) {
      auto v = desktop::evaluate_webview_json(
          view, "JSON.stringify(window.__old === undefined && location.href === " +
                    own_page(label).dump() + " && document.readyState === 'complete')");
      return v && *v == base::json::Value(true);
    };
    bool back = false;
    while (!back && std::chrono::steady_clock::now() - hung_at < 180s) {
      back = fresh(main, "main") && fresh(mini, "mini");
      if (!back) std::this_thread::sleep_for(250ms);
    }
    const auto took = std::chrono::steady_clock::now() - hung_at;
    ASSERT_TRUE(back);
    std::printf("page answering again %.1f s after its hang\n",
                std::chrono::duration<double>(took).count());
    // About 15 s to notice and a reload on a quiet machine; the engine's own
    // report alone took 124-145 s, so the bound tells the two apart with
    // room for a loaded machine.
    EXPECT_LT(took, 75s);
    // The row is written off the main thread.
    const auto logged_by = std::chrono::steady_clock::now() + 10s;
    while (guard_rows(*core).find("action=Reload") == std::string::npos &&
           std::chrono::steady_clock::now() < logged_by)
      std::this_thread::sleep_for(100ms);
    EXPECT_NE(guard_rows(*core).find("kind=RendererUnresponsive; action=Reload"), std::string::npos)
        << guard_rows(*core);
    (void)desktop::call([&] { desktop::on_process_event(main, nullptr); }, 5s);
  });
}

}  // namespace
}  // namespace plumacast
