// A product-tracking start on the real WebKitGTK: the start probes the
// login in a hidden login window, brings up the hidden muted observer on the
// room's live page through the stored proxy route, and the user's stop ends
// it and closes the window; the recording's entry is never touched. Then a
// whole recorded room: real ffmpeg over a loopback stream, the live page
// presenting A, B and A, and the workbook beside the recording at its end.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/login_window_fixture.hpp"
#include "../../store/store_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/recording_launcher.hpp"
#include "../../support/stream_source.hpp"
#include "../../support/tls_platforms.hpp"
#include "../live_room_pages.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/product/login_window.hpp"
#include "plumacast/product/sessions/start_session.hpp"
#include "plumacast/product/sessions/stop_tracking.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"live.douyin.com"};

struct DesktopApp : core::AppHandle {
  explicit DesktopApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    return desktop::open_hidden_window(spec);
  }
  std::filesystem::path dir_;
};

constexpr const char* kHome =
    R"(<!doctype html><html><head><title>douyin-home</title></head><body>直播</body></html>)";
// The home page of a signed-in user, whose session lives in the profile.
constexpr const char* kSignedInHome = R"(<!doctype html><html><head><title>douyin-home</title>
<script>document.cookie = "sessionid=fixture; max-age=86400; path=/; secure";</script>
</head><body>直播</body></html>)";
constexpr const char* kRoom = R"(<!doctype html><html><head><title>room</title></head>
<body><video id="v" src="/none.mp4"></video>直播间</body></html>)";

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// The Douyin sites behind the loopback proxy, a core over a real store
// with product tracking on through that proxy, and windows that trust the
// sites' test certificate.
class ProductStartWindow : public ::testing::Test {
 protected:
  ProductStartWindow() : sites_(kHosts), data_("plumacast-product-start") {}
  void SetUp() override {
    PLUMACAST_REQUIRE_DISPLAY();
    ASSERT_TRUE(sites_.ok());
    sites_.answer("live.douyin.com/", kHome, 200, "text/html");
    proxy_ = std::make_unique<test_support::ConnectProxy>(
        std::set<std::string>{kHosts.begin(), kHosts.end()}, sites_.port());
    db_ = data_.path() / "plumacast.db";
    auto opened = store::migrate_database(db_, data_.path().string());
    ASSERT_TRUE(opened) << opened.error().message;
    auto app = std::make_shared<DesktopApp>(data_.path());
    core_ = core::new_core_state(app, std::move(*opened));
    {
      auto lock = core_->store.lock();
      auto settings = store::load_settings(*lock);
      ASSERT_TRUE(settings);
      settings->proxy = proxy_->address();
      settings->douyin_product_enabled = true;
      ASSERT_TRUE(store::write_settings(*lock, *settings));
    }
    logins::set_host(desktop::login_window_host());
    const std::string cert_file = sites_.ca_file();
    auto trust = [cert_file](const desktop::WebViewRef& view) {
      GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
      WebKitWebView* v = view->impl().view_ref();
      if (v && cert)
        for (const auto& h : kHosts)
          webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                            h.c_str());
      if (v) g_object_unref(v);
      if (cert) g_object_unref(cert);
    };
    desktop::set_login_view_observer(trust);
    desktop::set_hidden_view_observer(trust);
  }
  void TearDown() override {
    // The start's hidden login probe closes the window it made; one left
    // open would also make the next test's probe read this test's page.
    if (auto left = logins::find(kLoginWindowLabel)) {
      ADD_FAILURE() << "the start's hidden login probe left its window open";
      (void)left->close();
    }
    desktop::set_hidden_view_observer(nullptr);
    desktop::set_login_view_observer(nullptr);
    logins::set_host(nullptr);
  }
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }
  // Douyin room r1 ("主播") recording rec1, its live page served, as the
  // recording start leaves it in the active recordings.
  std::shared_ptr<core::ActiveTask> record_room() {
    sites_.answer("live.douyin.com/7001", kRoom, 200, "text/html");
    sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
        "VALUES('r1','主播','https://live.douyin.com/7001','douyin','录制中',0,'OD','x');"
        "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
        "VALUES('rec1','r1','主播','douyin','/v/a.ts',strftime('%Y-%m-%dT%H:%M:%SZ','now'),"
        "'录制中','[]');");
    auto entry = std::make_shared<core::ActiveTask>();
    entry->recording.room_id = "r1";
    entry->recording.recording_id = "rec1";
    entry->page_url = "https://live.douyin.com/7001";
    core_->active_recordings.value["r1"] = entry;
    return entry;
  }
  bool observer_loaded_room() {
    return eventually([&] {
      for (const auto& r : sites_.log())
        if (r.path == "/7001") return true;
      return false;
    });
  }

  test_support::TlsPlatforms sites_;
  std::unique_ptr<test_support::ConnectProxy> proxy_;
  store_test::TempDir data_;
  std::filesystem::path db_;
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(ProductStartWindow, StartsAHiddenMutedObserverAndTheStopClosesIt) {
  auto entry = record_room();

  desktop::testing::with_loop([&] {
    auto answer = product::sessions::start_product_tracking(core_, "r1");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(*answer, "已开始记录该直播间的商品讲解")
        << sql("SELECT event, details FROM event_logs;");
    std::string label;
    {
      std::lock_guard lock(core_->product_running.mutex);
      ASSERT_EQ(core_->product_running.value.size(), 1u);
      label = core_->product_running.value.begin()->second.window_label;
    }
    EXPECT_TRUE(std::regex_match(label, std::regex("douyin-product-rec1-[0-9a-f]{8}"))) << label;
    EXPECT_EQ(desktop::hidden_window_labels(), std::vector<std::string>{label});
    EXPECT_TRUE(observer_loaded_room()) << "the observer never loaded the live page";
    EXPECT_TRUE(proxy_->saw("CONNECT live.douyin.com:443"));

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(product::sessions::stop_product_tracking(*core_, "r1"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 13s);
    EXPECT_TRUE(eventually([] { return desktop::hidden_window_labels().empty(); }));
    EXPECT_EQ(sql("SELECT status FROM product_monitor_sessions;"), "paused\n");
    EXPECT_EQ(entry->stop_phase.load(), 0);
    EXPECT_TRUE(core::background_tasks().wait_idle_for(20s));
  });
}

// The logout while an observer runs: its loop is stopped and ends by
// itself, its row is paused with the logout's reason, the shared profile's
// cookie jar is emptied, and the recording goes on untouched.
TEST_F(ProductStartWindow, TheLogoutPausesTheRunningSessionAndEmptiesTheCookieJar) {
  sites_.answer("live.douyin.com/", kSignedInHome, 200, "text/html");
  auto entry = record_room();
  const auto profile = resolve::douyin_webview_folder(data_.path(), proxy_->address());
  desktop::testing::with_loop([&] {
    auto answer = product::sessions::start_product_tracking(core_, "r1");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(*answer, "已开始记录该直播间的商品讲解")
        << sql("SELECT event, details FROM event_logs;");
    core::RunningProductSession running;
    {
      std::lock_guard lock(core_->product_running.mutex);
      ASSERT_EQ(core_->product_running.value.size(), 1u);
      running = core_->product_running.value.begin()->second;
    }
    EXPECT_TRUE(observer_loaded_room()) << "the observer never loaded the live page";
    EXPECT_TRUE(eventually([&] {
      return desktop::testing::session_cookie_names(profile) == "sessionid\n";
    })) <<
        [&] {
          std::string paths;
          for (const auto& r : sites_.log()) paths += r.path + " ";
          return paths + "| " + desktop::testing::session_cookie_names(profile) +
                 sql("SELECT event, details FROM event_logs;");
        }();
    EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions WHERE ended_at IS NULL;"), "1\n");

    auto out = logout_douyin(core_);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "logged_out");
    {
      std::lock_guard lock(core_->product_running.mutex);
      EXPECT_TRUE(core_->product_running.value.empty());
    }
    EXPECT_TRUE(running.cancel->load());
    EXPECT_NE(running.stop_requested_at->load(), 0u);
    EXPECT_TRUE(eventually([&] { return running.finished->raised(); }));
    EXPECT_TRUE(eventually([] { return desktop::hidden_window_labels().empty(); }));
    EXPECT_EQ(sql("SELECT status, error_summary, ended_at IS NOT NULL, export_excel_path, "
                  "export_csv_path FROM product_monitor_sessions;"),
              "paused|用户已退出抖音登录|1||\n");
    // The pause writes no row of its own; the logout writes its one.
    EXPECT_EQ(sql("SELECT event FROM event_logs WHERE event IN "
                  "('product_logout','product_manual_stop') ORDER BY id;"),
              "product_logout\n");
    EXPECT_EQ(desktop::testing::session_cookie_names(profile), "");
    EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='douyin_login_status';"), "logged_out\n");
    // The recording is left as it was.
    EXPECT_EQ(entry->stop_phase.load(), 0);
    EXPECT_EQ(core_->active_recordings.value.count("r1"), 1u);
    EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='rec1';"), "录制中\n");
    EXPECT_TRUE(core::background_tasks().wait_idle_for(20s));
  });
}

double ffprobe_duration(const std::string& file) {
  os::Command cmd("/usr/bin/ffprobe");
  cmd.args({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
  os::CaptureOptions options;
  options.timeout = 60s;
  auto out = os::run_capture(std::move(cmd), options);
  return out && out->status.success() ? std::atof(out->out.c_str()) : -1;
}

// A Douyin room recorded by real ffmpeg with tracking on: the page presents
// A, B and A while the recording runs; the user's stop returns within its
// 12 s; the three switches are placed in the recorded part within its real
// length; and the recording's end leaves the workbook and CSV beside it.
TEST_F(ProductStartWindow, ARecordedRoomGetsItsSwitchesPlacedAndItsWorkbookBesideIt) {
  sites_.answer("live.douyin.com/7001", product_test::page_with_timeline(), 200,
                "text/html; charset=utf-8");
  const auto flv = data_.path() / "src.flv";
  // Long enough that the stream never ends by itself before the test stops
  // the recording, even on a loaded machine.
  ASSERT_TRUE(test_support::make_test_flv(flv, 90));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
  const auto videos = data_.path() / "videos";
  {
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->record_dir = videos.string();
    settings->ffmpeg_path = "/usr/bin/ffmpeg";
    settings->auto_reconnect = false;
    settings->product_export_excel = true;
    settings->product_export_csv = true;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }
  sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
      "VALUES('r1','主播','https://live.douyin.com/7001','douyin','未检测',0,'OD','x');");
  core_->finalizer = test_support::stand_in_finalize;

  desktop::testing::with_loop([&] {
    model::Room room;
    model::Settings settings;
    {
      auto lock = core_->store.lock();
      auto found = store::get_room(*lock, "r1");
      ASSERT_TRUE(found && *found);
      room = **found;
      auto global = store::load_settings(*lock);
      ASSERT_TRUE(global);
      settings = model::effective_settings(*global, room);
    }
    // The proxy stands for the Douyin hosts only; the loopback stream is
    // read directly, as ffmpeg would read a real stream through a real one.
    settings.proxy.clear();
    model::ResolveResult stream;
    stream.live = true;
    stream.platform = "douyin";
    stream.stream_url = source.url();
    auto id = test_support::start_resolved_recording(core_, room, settings, stream, false);
    ASSERT_TRUE(id) << id.error().message;
    std::shared_ptr<core::ActiveTask> cells;
    {
      std::lock_guard lock(core_->active_recordings.mutex);
      cells = core_->active_recordings.value.at("r1");
    }
    // The observer needs a written part to place its events in.
    ASSERT_TRUE(eventually(
        [&] {
          return sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id +
                     "' AND first_write_at IS NOT NULL;") != "0\n";
        },
        30s))
        << sql("SELECT event, details FROM event_logs;");

    auto answer = product::sessions::start_product_tracking(core_, "r1");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(*answer, "已开始记录该直播间的商品讲解")
        << sql("SELECT event, details FROM event_logs;");
    EXPECT_TRUE(
        eventually([&] { return sql("SELECT count(*) FROM product_events;") == "3\n"; }, 40s))
        << sql("SELECT event, details FROM event_logs;");

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(product::sessions::stop_product_tracking(*core_, "r1"));
    EXPECT_LE(std::chrono::steady_clock::now() - began, 12s);
    EXPECT_TRUE(eventually([] { return desktop::hidden_window_labels().empty(); }));

    test_support::stop_recording(*cells);
    EXPECT_TRUE(eventually(
        [&] {
          return sql("SELECT ended_at IS NOT NULL AND status<>'校验中' FROM recordings WHERE id='" +
                     *id + "';") == "1\n" &&
                 sql("SELECT ended_at IS NOT NULL FROM product_monitor_sessions;") == "1\n";
        },
        60s))
        << sql("SELECT event, details FROM event_logs;");
    EXPECT_TRUE(core::background_tasks().wait_idle_for(30s));

    EXPECT_EQ(sql("SELECT e.promotion_id, e.occurrence_no FROM product_events e "
                  "ORDER BY e.event_monotonic_ns;"),
              "A|1\nB|1\nA|2\n");
    // Every switch lies in a part of this recording, inside the file's length.
    const std::string placed =
        sql("SELECT p.file_path, e.offset_ms FROM product_events e JOIN recording_parts p ON "
            "p.id=e.recording_part_id AND p.recording_id=e.recording_id WHERE e.offset_ms "
            "IS NOT NULL ORDER BY e.event_monotonic_ns;");
    int rows = 0;
    std::istringstream lines(placed);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.rfind('|');
      ASSERT_NE(bar, std::string::npos) << placed;
      const std::string file = line.substr(0, bar);
      const double offset_s = std::atof(line.c_str() + bar + 1) / 1000.0;
      const double length = ffprobe_duration(file);
      EXPECT_GT(length, 0) << file;
      EXPECT_GE(offset_s, 0) << line;
      EXPECT_LE(offset_s, length) << line;
      ++rows;
    }
    EXPECT_EQ(rows, 3) << placed;

    // The exports lie in the recording's own folder.
    const std::string recording_file(base::text::trim(sql("SELECT file_path FROM recordings;")));
    const auto folder = std::filesystem::path(recording_file).parent_path();
    for (const char* column : {"export_excel_path", "export_csv_path"}) {
      SCOPED_TRACE(column);
      const std::string path = std::string(base::text::trim(
          sql(std::string("SELECT ") + column + " FROM product_monitor_sessions;")));
      ASSERT_FALSE(path.empty()) << sql("SELECT event, details FROM event_logs;");
      EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
      EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    // An outside reader finds the three switches in both files, in order.
    const std::string excel(
        base::text::trim(sql("SELECT export_excel_path FROM product_monitor_sessions;")));
    const std::string csv(
        base::text::trim(sql("SELECT export_csv_path FROM product_monitor_sessions;")));
    auto read = store_test::run_program(
        {"/usr/bin/python3", std::string(PLUMACAST_SOURCE_DIR) + "/tests/product/read_export.py",
         excel, csv},
        "");
    ASSERT_EQ(read.exit_status, 0) << read.output;
    const auto book = nlohmann::json::parse(read.output);
    const auto promotions = [](const nlohmann::json& rows) {
      std::vector<std::string> out;
      if (rows.empty()) return out;
      const auto& head = rows[0];
      const auto at = std::find(head.begin(), head.end(), "推广ID");
      if (at == head.end()) return out;
      const auto column = static_cast<std::size_t>(at - head.begin());
      for (std::size_t i = 1; i < rows.size(); ++i)
        out.push_back(rows[i][column].get<std::string>());
      return out;
    };
    const std::vector<std::string> expected = {"A", "B", "A"};
    EXPECT_EQ(promotions(book["sheets"][0]["rows"]), expected);
    EXPECT_EQ(promotions(book["csv"]), expected);
  });
}

}  // namespace
}  // namespace plumacast::product
