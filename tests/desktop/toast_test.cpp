// Toasts through libnotify on the private session bus this test runs on:
// first with no notification service at all, then with Debian's
// notification-daemon, dbus-monitor showing what reached the bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../support/file_bytes.hpp"
#include "../support/temp_dir.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/desktop/toast.hpp"
#include "plumacast/notify/notifications.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;

// Sends notifications through notify::send_notification with an AppHandle that passes show_toast
// straight to the desktop layer, and judges them by what crosses the session bus. The fixture
// initialises toasts before each test with an icon held in memory. One test reads the joined error
// text while nobody owns the notification name. The other starts a bus monitor, then a daemon, and
// searches the monitor's printed text for the arguments of the Notify call. The first test needs
// the name unowned, so it has to run before anything starts a daemon on the same bus.
struct LibnotifyApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  base::Status show_toast(const std::string& title, const std::string& body) override {
    return desktop::show_toast(title, body);
  }
};

// A child whose standard output is read until a text shows up.
class Watched {
 public:
  // A failed spawn is not reported here: child_ stays default-constructed, and the caller has to
  // ask running() before it waits on the pipe.
  explicit Watched(os::Command command) {
    auto child = command.stdout_mode(os::Stdio::pipe).spawn();
    if (child) child_ = std::move(*child);
  }
  bool running() const { return child_.valid(); }
  // Output piles up in out_ across calls, so a text that was read earlier matches at once and a
  // needle split between two reads is still found. Returns false when the limit passes or the
  // output ends first.
  bool wait_for(std::string_view needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop head, which works out the remaining
      // time afresh, so the limit covers the whole wait and not each poll.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      auto piece = child_.stdout_pipe().read_some();
      // A closed pipe keeps polling as ready, so an empty or failed read has to end the wait;
      // looping on would spin until the limit.
      if (!piece || piece->empty()) return out_.find(needle) != std::string::npos;
      out_ += *piece;
    }
    return true;
  }
  const std::string& output() const { return out_; }

 private:
  os::Child child_;
  std::string out_;
};

// Asks the bus itself who owns the name, a question that does not start the service by activation.
// No bus or a failed call counts as not running.
bool service_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small to receive
  // it.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

class Toasts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without a session bus
    // reports a skip and not a failure.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    PLUMACAST_REQUIRE_DISPLAY();  // the icon theme needs the screen
    ASSERT_TRUE(desktop::init_toasts(sender()));
  }
  // An icon the theme does not know, as in a build tree.
  desktop::ToastSender sender() const {
    return {.app_name = "plumacast-test",
            .desktop_entry = "com.plumacast.desktop",
            .icon_name = "com.plumacast.desktop",
            .icon = std::string(kPng, sizeof kPng - 1),
            .icon_extension = "png",
            .icon_dir = icons_.path() / "icons"};
  }
  // The eight-byte PNG signature and eight bytes of text: enough to compare byte for byte, though
  // not a picture that decodes. The array has 17 elements with the closing NUL, hence the sizeof
  // kPng - 1 wherever it becomes a string.
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n-an-icon";
  test_support::TempDir icons_{"plumacast-toast-icons"};
  LibnotifyApp app_;
};

TEST_F(Toasts, WithoutAServiceBothChannelsFailJoined) {
  ASSERT_FALSE(service_running());
  model::Settings settings;
  settings.system_notifications = true;
  settings.webhook_enabled = true;
  settings.webhook_kind = "wechat";
  // The host only begins with the webhook service's name; its domain ends in the reserved "test",
  // so this channel has to fail too.
  settings.webhook_url = "https://qyapi.weixin.qq.com.evil.test/cgi-bin/webhook/send?key=k";
  auto sent = notify::send_notification(app_, settings, "标题", "正文");
  ASSERT_FALSE(sent);
  const std::string& text = sent.error().message;
  EXPECT_TRUE(text.starts_with("系统通知失败：")) << text;
  EXPECT_NE(text.find("ServiceUnknown"), std::string::npos) << text;
  // The prefix must appear once: a second "系统" right after it would mean the toast's own error
  // already carried the prefix.
  EXPECT_EQ(text.find("系统通知失败：系统"), std::string::npos) << text;
  const auto joint = text.find("；");
  ASSERT_NE(joint, std::string::npos) << text;
  // The full-width separator takes three bytes in UTF-8, so the step past it uses its size and not
  // 1.
  EXPECT_TRUE(text.substr(joint + std::string("；").size()).starts_with("Webhook")) << text;
}

TEST_F(Toasts, TitleAndBodyReachTheNotificationService) {
  // The monitor shows only messages sent while it listens, so it has to be in place before the
  // toast is sent.
  Watched monitor(
      os::Command("dbus-monitor")
          .args({"--session", "interface='org.freedesktop.Notifications',member='Notify'"}));
  ASSERT_TRUE(monitor.running());
  // Once it has become a monitor it gives up its own name.
  ASSERT_TRUE(monitor.wait_for("member=NameLost", 30s)) << monitor.output();

  auto daemon = os::Command("/usr/lib/notification-daemon/notification-daemon").spawn();
  ASSERT_TRUE(daemon) << daemon.error().message;
  // A spawned process does not own the name yet; the loop asks every 50 ms until it does, for
  // about 30 s at most.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!service_running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(service_running());

  model::Settings settings;
  settings.system_notifications = true;
  settings.webhook_enabled = false;
  auto sent =
      notify::send_notification(app_, settings, "主播开播了：小满", "小满 已开播，开始录制");
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(monitor.wait_for("小满 已开播，开始录制", 30s)) << monitor.output();
  // Notify carries the program name, icon and title ahead of the body, so once the body has been
  // read these are in the output as well.
  EXPECT_NE(monitor.output().find("string \"主播开播了：小满\""), std::string::npos)
      << monitor.output();
  EXPECT_NE(monitor.output().find("string \"plumacast-test\""), std::string::npos)
      << monitor.output();
  // The program's icon, written where the service can read it, and its
  // desktop entry.
  const auto icon = icons_.path() / "icons" / "com.plumacast.desktop.png";
  EXPECT_NE(monitor.output().find("string \"" + icon.string() + "\""), std::string::npos)
      << monitor.output();
  EXPECT_EQ(test_support::slurp(icon), std::string(kPng, sizeof kPng - 1));
  const auto hint = monitor.output().find("string \"desktop-entry\"");
  ASSERT_NE(hint, std::string::npos) << monitor.output();
  // The monitor prints a hint's value just after its key; the window of 120 bytes ties both finds
  // to this hint and not to a later argument.
  EXPECT_TRUE(monitor.output().substr(hint).substr(0, 120).find("variant") != std::string::npos &&
              monitor.output().substr(hint).substr(0, 120).find(
                  "string \"com.plumacast.desktop\"") != std::string::npos)
      << monitor.output();

  // Installed, the theme has the icon: the service is given its name.
  const char* theme_icon = "image-missing";  // built into GTK
  auto installed = sender();
  installed.icon_name = theme_icon;
  ASSERT_TRUE(desktop::init_toasts(installed));
  ASSERT_TRUE(notify::send_notification(app_, settings, "录制完成", "小满 的录制已完成"));
  ASSERT_TRUE(monitor.wait_for("小满 的录制已完成", 30s)) << monitor.output();
  // The output still holds the first toast's call. Searching backwards from the second body finds
  // the start of its own call, so the icon check below cannot match the earlier one.
  const std::string call = monitor.output().substr(
      monitor.output().rfind("member=Notify", monitor.output().find("小满 的录制已完成")));
  EXPECT_NE(call.find(std::string("string \"") + theme_icon + "\""), std::string::npos) << call;
}

}  // namespace
}  // namespace plumacast
