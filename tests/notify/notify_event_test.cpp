// Which events of a room go out, on which channels, and what a failing
// channel does to the test command and to event notifications.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "notify_fixture.hpp"
#include "plumacast/notify/notifications.hpp"
#include "plumacast/notify/notify.hpp"

namespace plumacast::notify_test {
namespace {

using EventChoiceTest = NotifyTest;

// "off" silences a room whatever its list holds, and "custom" uses only the room's list, so an
// empty one sends nothing. Any other word, including "Custom" with a capital, falls back to the
// global list of live and fail.
TEST_F(EventChoiceTest, RoomModeChoosesTheList) {
  server_.answer("qyapi.weixin.qq.com/hook", R"({"errcode":0})");
  webhook("wechat", "https://qyapi.weixin.qq.com/hook", /*toasts=*/true);
  settings([](model::Settings& s) { s.notification_events = {"live", "fail"}; });
  struct Case {
    const char* mode;
    std::vector<std::string> room_events;
    std::vector<std::string> sent;  // of live, start, complete, fail
  } cases[] = {
      {"off", {"live", "start", "complete", "fail"}, {}},
      {"custom", {}, {}},
      {"custom", {"live"}, {"live"}},
      {"custom", {"start", "complete"}, {"start", "complete"}},
      {"inherit", {"start"}, {"live", "fail"}},
      {"Custom", {"start"}, {"live", "fail"}},
      {"whatever", {}, {"live", "fail"}},
  };
  for (const auto& c : cases) {
    model::Room room;
    room.id = "r1";
    room.name = "主播";
    room.notification_mode = c.mode;
    room.notification_events = c.room_events;
    // Toasts are cleared for each case, while the server log keeps growing, so its length
    // beforehand marks where this case's requests begin.
    app_->toasts.clear();
    const auto before = server_.log().size();
    // Besides the four real events, "LIVE" and an empty name are tried; they must match nothing in
    // any mode.
    for (const char* event : {"live", "start", "complete", "fail", "LIVE", ""}) {
      notify::notify_event(core_, room, event, std::string("标题-") + event, "正文");
    }
    std::vector<std::string> toasted, posted;
    // The prefix 标题- takes 7 bytes in UTF-8, three for each character and one for the hyphen, so
    // cutting them off leaves the event name.
    for (const auto& [title, body] : app_->shown()) toasted.push_back(title.substr(7));
    const auto log = server_.log();
    for (std::size_t i = before; i < log.size(); ++i) {
      const auto& b = log[i].body;
      // The request body is JSON, where a line break is a backslash followed by n. The event name
      // is what stands between the prefix and that pair.
      const auto at = b.find("标题-") + 7;
      posted.push_back(b.substr(at, b.find("\\n", at) - at));
    }
    // Both channels must give the same events in the same order. Nothing waits here, so this
    // relies on notify_event having finished both sends when it returns.
    EXPECT_EQ(toasted, c.sent) << c.mode;
    EXPECT_EQ(posted, c.sent) << c.mode;
  }
}

TEST_F(EventChoiceTest, FailingChannels) {
  // While this text is not empty, showing a toast fails with it as the error; clearing it makes
  // toasts work again.
  app_->toast_error = "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no service";
  // Both channels off: the test command refuses, nothing is tried.
  settings([](model::Settings& s) {
    s.system_notifications = false;
    s.webhook_enabled = false;
  });
  auto r = notify::test_notification(*core_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "请至少开启系统通知或 Webhook 通知");

  // Both failing: toast first, then webhook, joined by "；".
  webhook("wechat", "ftp//nothing", /*toasts=*/true);
  r = notify::test_notification(*core_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "系统通知失败：GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no "
            "service；Webhook 地址格式不正确");

  // The toast is shown, the webhook still fails on its own.
  app_->toast_error.clear();
  r = notify::test_notification(*core_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 地址格式不正确");
  // Exactly one toast, from the latest call: the refused command and the failed attempt left none
  // behind.
  ASSERT_EQ(app_->shown().size(), 1u);
  EXPECT_EQ(app_->shown()[0].first, "泰萨直播录屏通知测试");
  EXPECT_EQ(app_->shown()[0].second, "连接成功，之后会按你选择的事件发送录制通知。");

  // An event notification with both channels failing ends quietly and logs
  // nothing.
  app_->toast_error = "no service";
  // The row count is read from the database before and after, so any entry written about the
  // failed sends would show.
  const std::string events_before =
      store_test::sqlite3_output(db_, "SELECT count(*) FROM event_logs;");
  model::Room room;
  room.name = "主播";
  notify::notify_event(core_, room, "live", "t", "b");
  EXPECT_EQ(store_test::sqlite3_output(db_, "SELECT count(*) FROM event_logs;"), events_before);
}

// Both tasks return before their notifications are out, so the test has to wait for the results.
// Note that the two functions take the core and the room in opposite order.
TEST_F(EventChoiceTest, CatalogueOfTheDetachedTasks) {
  server_.answer("qyapi.weixin.qq.com/hook", R"({"errcode":0})");
  webhook("wechat", "https://qyapi.weixin.qq.com/hook", /*toasts=*/true);
  model::Room room;
  room.name = "小明";
  notify::notify_start_task(core_, room, "douyin", "OD", "flv-x2");
  notify::notify_fail_task(room, core_,
                           "ffmpeg 打开 https://pull.example/live.flv?token=abc 失败，文件 "
                           "/home/u/a.flv");
  // Polls every 50 ms and leaves as soon as both toasts are there. The limit of 200 rounds, about
  // 10 seconds, keeps a lost notification from hanging the test.
  for (int i = 0; i < 200 && app_->shown().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto shown = app_->shown();
  ASSERT_EQ(shown.size(), 2u);
  std::sort(shown.begin(), shown.end());
  // The platform key douyin must appear under its Chinese name and flv-x2 in capitals, while the
  // quality code OD is passed through as it is.
  const std::pair<std::string, std::string> start{
      "录制任务已启动，正在连接直播",
      "小明（抖音）正在连接直播源，格式 FLV-X2，画质 OD；实际写入状态请查看录制任务。"};
  EXPECT_NE(std::find(shown.begin(), shown.end(), start), shown.end());
  for (const auto& [title, body] : shown) {
    if (title != "自动录制检查未通过") continue;
    // The error text went in with a stream address, its token and a path below a home folder. The
    // body must show the placeholder for the link, and neither the token nor the path may remain.
    EXPECT_NE(body.find("[链接已隐藏]"), std::string::npos) << body;
    EXPECT_EQ(body.find("token"), std::string::npos) << body;
    EXPECT_EQ(body.find("/home/u"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace plumacast::notify_test
