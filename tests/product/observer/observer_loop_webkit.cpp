// The observer loop on a real hidden WebKitGTK window: the loopback live
// room presents A, B and A under the Douyin live host (through the test
// CONNECT proxy); the loop drains and commits it on the real clock until a
// stop, takes the last batch and closes its window.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../core/command_fixture.hpp"
#include "../../desktop/gtk_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/tls_platforms.hpp"
#include "../live_room_pages.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/observer_loop.hpp"
#include "plumacast/product/observer/observer_script.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

struct LoopRun {
  product::observer::ObserverExit exit = product::observer::ObserverExit::rebuild_window;
  bool ended_in_time = false;
  bool window_gone = false;
};

class ObserverLoopWebkit : public core_test::CommandTest {
 protected:
  ObserverLoopWebkit() : sites_({"live.douyin.com"}) {}
  void SetUp() override {
    PLUMACAST_REQUIRE_DISPLAY();
    core_test::CommandTest::SetUp();
    ASSERT_TRUE(sites_.ok());
    const std::string cert_file = sites_.ca_file();
    desktop::set_hidden_view_observer([cert_file](const desktop::WebViewRef& view) {
      GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
      WebKitWebView* v = view->impl().view_ref();
      if (cert && v) {
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                          "live.douyin.com");
      }
      if (v) g_object_unref(v);
      if (cert) g_object_unref(cert);
    });
    proxy_ = std::make_unique<test_support::ConnectProxy>(std::set<std::string>{"live.douyin.com"},
                                                          sites_.port());
    add_room("r1");
    add_recording("rec1", "r1", "/videos/a.ts");
    store::ProductSession s;
    s.id = "ps1";
    s.recording_id = "rec1";
    s.room_id = "r1";
    s.platform_room_id = "888";
    s.started_at = "2026-01-01T00:00:00+00:00";
    s.observer_version = std::string(product::observer::kObserverVersion);
    s.status = "connecting";
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
  }
  void TearDown() override { desktop::set_hidden_view_observer(nullptr); }

  // Serves `page` as the room, runs the observer loop until the page's
  // three presentations are stored (or a generous bound passes), then stops
  // it and waits for its end.
  LoopRun run(const std::string& page);

  test_support::TlsPlatforms sites_;
  std::unique_ptr<test_support::ConnectProxy> proxy_;
};

LoopRun ObserverLoopWebkit::run(const std::string& page) {
  auto task = start_active("r1");
  task->recording.recording_id = "rec1";
  core::RunningProductSession entry;
  entry.window_label = "douyin-product-rec1-5a5a5a5a";
  core_->product_running.value["rec1"] = entry;

  sites_.answer("live.douyin.com/888", page, 200, "text/html; charset=utf-8");
  LoopRun r;
  desktop::testing::with_loop([&] {
    resolve::HiddenWindowSpec spec;
    spec.label = entry.window_label;
    spec.title = "抖音商品讲解记录 · 主播 r1";
    spec.data_dir = dir_.path() / "douyin-webview-profile";
    spec.first_uri = "https://live.douyin.com/888";
    spec.proxy = proxy_->address();
    spec.allow_navigation = [](std::string_view) { return true; };
    spec.refuse_new_windows = true;
    spec.document_start_scripts = {product::observer::observer_script()};
    auto window = desktop::open_hidden_window(spec);
    ASSERT_TRUE(window) << window.error().message;
    ASSERT_TRUE((*window)->set_muted(true));

    product::observer::ObserverInputs in;
    in.core = core_;
    in.window = *window;
    in.cancel = entry.cancel;
    in.stop_requested_at = entry.stop_requested_at;
    in.room.id = "r1";
    in.room.name = "主播 r1";
    in.session_id = "ps1";
    in.recording_id = "rec1";
    in.live_url = "https://live.douyin.com/888";
    std::atomic<bool> done{false};
    std::thread loop([&] {
      r.exit = product::observer::spawn_observer_task(in)();
      done = true;
    });
    // The page's timeline takes about 10 s after its load; the rest is room
    // for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline &&
           sql("SELECT count(*) FROM product_events;") != "3\n") {
      std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(1s);
    entry.stop_requested_at->store(std::max<std::uint64_t>(core::product_monotonic_ns(*core_), 1));
    entry.cancel->store(true);
    // The final drain is bounded by 4 s; one cycle's evaluation by its own waits.
    const auto stop_deadline = std::chrono::steady_clock::now() + 20s;
    while (!done.load() && std::chrono::steady_clock::now() < stop_deadline) {
      std::this_thread::sleep_for(50ms);
    }
    r.ended_in_time = done.load();
    if (!r.ended_in_time) core_->exiting = true;
    loop.join();
    for (int i = 0; i < 200 && !r.window_gone; ++i) {
      const auto labels = desktop::hidden_window_labels();
      r.window_gone = std::find(labels.begin(), labels.end(), spec.label) == labels.end();
      if (!r.window_gone) std::this_thread::sleep_for(50ms);
    }
  });
  return r;
}

TEST_F(ObserverLoopWebkit, ThreePresentationsAreRecordedAndTheStopClosesTheWindow) {
  const LoopRun outcome = run(product_test::page_with_timeline());
  EXPECT_TRUE(outcome.ended_in_time);
  EXPECT_EQ(outcome.exit, product::observer::ObserverExit::ended);
  EXPECT_TRUE(outcome.window_gone);
  EXPECT_EQ(core_->product_running.value.count("rec1"), 0u);
  EXPECT_EQ(sql("SELECT promotion_id,source_method,occurrence_no,source_msg_id FROM "
                "product_events ORDER BY event_monotonic_ns;"),
            "A|WebcastLiveShoppingMessage|1|a1\nB|PageCurrentPromotion|1|\n"
            "A|WebcastLiveShoppingMessage|2|a2\n");
  EXPECT_EQ(event_count("product_switch"), 3);
  // The page was healthy: no gap is left open and the stop's last batch
  // was stored (a failed one leaves its own gap row).
  EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps WHERE ended_at IS NULL;"), "0\n");
  EXPECT_EQ(event_count("product_capture_gap"), 0);
  EXPECT_EQ(sql("SELECT status IN ('healthy','page_monitoring') FROM product_monitor_sessions;"),
            "1\n");
}

// One odd item of the product list costs that item, never the capture: the
// presentations are stored as on a plain page, the title cut next to an
// emoji is stored whole up to the emoji, and the unreadable item is counted.
TEST_F(ObserverLoopWebkit, OddListItemsCostOnlyThemselves) {
  const LoopRun outcome = run(product_test::page_with_odd_list_items());
  EXPECT_TRUE(outcome.ended_in_time);
  EXPECT_EQ(outcome.exit, product::observer::ObserverExit::ended);
  EXPECT_EQ(sql("SELECT promotion_id FROM product_events ORDER BY event_monotonic_ns;"),
            "A\nB\nA\n");
  EXPECT_EQ(sql("SELECT title FROM product_catalog WHERE promotion_id = 'D';"),
            std::string(299, 'x') + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM product_catalog WHERE promotion_id = 'E';"), "0\n");
  EXPECT_EQ(sql("SELECT max(CAST(json_extract(details, '$.rejected') AS INTEGER)) >= 1 FROM "
                "event_logs WHERE event = 'product_probe_state' AND json_valid(details);"),
            "1\n");
}

}  // namespace
}  // namespace plumacast::product
