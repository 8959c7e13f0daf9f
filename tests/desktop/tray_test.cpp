// The tray item on the test's private session bus, seen from a tray host of
// the test's own: a StatusNotifierWatcher that takes the item's
// registration, then reads the item and its menu and clicks them the way a
// panel does.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/tray.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Plays the panel's side of the tray protocol against the item that desktop::build_tray puts on
// the bus. Host opens a connection of its own, owns the watcher's name and hands each registration
// to a Seen, where the test body waits for it; the tray's callbacks deliver clicks and menu
// choices the same way. The test runs its stages in a fixed order: a refused build, a good one,
// registration, properties, clicks, menu, a new watcher and a repeated build. Later stages lean on
// earlier ones, because the recorded clicks and choices are never cleared.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// What the main thread saw, read by the test's body on its worker.
template <class T>
class Seen {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until `count` values came, at most `limit`.
  std::vector<T> wait(std::size_t count, std::chrono::milliseconds limit) {
    // The count is the total since the start, not the number of new values. On a timeout the
    // values that did come are returned, so callers must check the size before they index.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    return values_;
  }
  // Does not wait, so it suits checks that nothing more has arrived.
  std::vector<T> now() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// `service` is the name the item passed as its argument, `sender` the unique name the bus stamped
// on the message; comparing the owner of the first with the second shows that one connection did
// both.
struct Registration {
  std::string service;
  std::string sender;
};

// A tray host on its own connection to the session bus.
class Host {
 public:
  Host() {
    // g_bus_get_sync would hand out the connection shared by the whole process. A private one
    // gives the host a unique name of its own and can be closed without cutting off the tray.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~Host() {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) {
      // Closing the connection makes the bus release the watcher's name, which is how a panel's
      // exit looks to the item. The object is unregistered first, while the connection is still
      // open.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool connected() const { return bus_ != nullptr; }

  // Owns the watcher's name, as a panel's tray does when it starts.
  bool become_watcher() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // GDBus calls this from the main context that was the thread's default at registration, so
    // values reach the waiting test body through Seen. Both methods get an empty reply, but only
    // an item's registration is recorded.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string(method) == "RegisterStatusNotifierItem") {
            // "&s" borrows the text from params, so it is copied into the Registration before the
            // invocation is answered.
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            static_cast<Host*>(self)->registrations.add({service, sender});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The object is exported before the name is requested, so an item that reacts to the new owner
    // at once finds the watcher there. Flag 4 asks the bus not to queue the request, and only the
    // answer 1 means this connection became the owner.
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    guint32 answer = 0;
    if (reply) g_variant_get(*reply, "(u)", &answer);
    if (reply) g_variant_unref(*reply);
    return object_ != 0 && answer == 1;
  }

  // One method call and its reply (a new reference), or the error's text.
  std::optional<GVariant*> call(const std::string& dest, const std::string& path,
                                const std::string& iface, const std::string& method,
                                GVariant* params, std::string* error_text = nullptr) {
    GError* error = nullptr;
    // Takes over the floating reference of params, and the null reply type accepts a reply of any
    // shape. The tray lives in this same process and is driven by the main loop, so this blocking
    // call belongs on another thread; on the main one it would hold up the answer it waits for, up
    // to 10 s.
    GVariant* reply = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface.c_str(),
                                                  method.c_str(), params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      if (error_text) *error_text = error ? error->message : "";
      if (error) g_error_free(error);
      return std::nullopt;
    }
    return reply;
  }

  // Gives the unique name behind a well-known one, or an empty string when the call fails, as it
  // does for a name without an owner. The text is copied out before the reply that holds it is
  // released.
  std::string name_owner(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetNameOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return "";
    const gchar* owner = nullptr;
    g_variant_get(*reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(*reply);
    return out;
  }

  Seen<Registration> registrations;

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = false;
};

// Reads the entries directly under the root of a GetLayout reply, without descending into
// submenus. The reply stays the caller's to release.
std::vector<MenuEntry> menu_entries(GVariant* layout_reply) {
  std::vector<MenuEntry> out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  // Each node is (id, properties, children), so index 2 holds the children.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as variants inside an array, so each has to be unboxed before its tuple can
    // be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean enabled = TRUE;  // the menu protocol's default
    // A lookup that finds nothing leaves the variable alone, so an entry sent without "enabled"
    // counts as enabled.
    g_variant_lookup(props, "enabled", "b", &enabled);
    e.enabled = enabled;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST(Tray, RegistersWithEachWatcherAndAnswersTheClickAndTheMenuLikeAPanelAsks) {
  PLUMACAST_REQUIRE_DISPLAY();
  test_support::TempDir dir("plumacast-tray");
  // A plain red square, so that the bitmaps rendered from it can be checked by a single pixel
  // further down.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                          R"(<rect width="64" height="64" fill="#d02020"/></svg>)";
  Seen<std::string> items;
  Seen<int> clicks;
  desktop::TrayConfig config;
  config.id = "revuzoz-recorder-tray";
  config.tooltip = "泰萨直播录屏";
  config.icon = svg;
  config.icon_extension = "svg";
  config.icon_dir = dir.path() / "icons";
  config.items = {{"show", "打开泰萨直播录屏"},
                  {"mini", "显示迷你录制窗"},
                  {"stop-all", "停止全部录制"},
                  {"quit", "退出"}};
  config.on_item = [&](const std::string& id) { items.add(id); };
  config.on_activate = [&] { clicks.add(1); };

  desktop::testing::with_loop([&] {
    desktop::TrayConfig no_icon = config;
    no_icon.icon.clear();
    // There are two results in one: the outer tells whether the main thread ran the call within 10
    // s, the inner whether the tray was built. Here the first must succeed and the second fail.
    auto refused = desktop::call([&] { return desktop::build_tray(no_icon); }, 10s);
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().message, "app icon");

    // Built while no panel runs: the item waits for one.
    auto built = desktop::call([&] { return desktop::build_tray(config); }, 10s);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(built->has_value()) << built->error().message;
    const std::string service = desktop::tray_bus_name();
    ASSERT_FALSE(service.empty());

    auto host = std::make_unique<Host>();
    ASSERT_TRUE(host->connected());
    ASSERT_TRUE(host->become_watcher());
    // The tray was built with no watcher on the bus, so this registration can only come from the
    // item noticing the name's new owner.
    auto seen = host->registrations.wait(1, 20s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].service, service);
    // The name it registered is served by the connection that registered.
    EXPECT_EQ(host->name_owner(service), seen[0].sender);

    // The item's properties, as a panel reads them to draw the icon.
    auto all = host->call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                          "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_TRUE(all.has_value());
    // GetAll wraps its dictionary in a tuple of one, hence child 0.
    GVariant* props = g_variant_get_child_value(*all, 0);
    auto text = [&](const char* key) {
      const gchar* v = nullptr;
      return g_variant_lookup(props, key, "&s", &v) ? std::string(v) : std::string("<none>");
    };
    EXPECT_EQ(text("Id"), "revuzoz-recorder-tray");
    EXPECT_EQ(text("Title"), "泰萨直播录屏");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    gboolean is_menu = TRUE;
    ASSERT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu) << "a panel would open the menu on a left click";
    const gchar* menu_path = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
    EXPECT_STREQ(menu_path, "/MenuBar");
    // The icon by name from its folder, and as bitmaps for panels without
    // that lookup.
    std::ifstream icon_file(fs::path(text("IconThemePath")) / (text("IconName") + ".svg"));
    // A file that cannot be opened leaves the string empty, so a wrong folder or name shows up in
    // the comparison.
    std::string icon_bytes((std::istreambuf_iterator<char>(icon_file)), {});
    EXPECT_EQ(icon_bytes, svg);
    GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    bool found_32 = false;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
      gint32 w = 0, h = 0;
      GVariant* data = nullptr;
      g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &data);
      gsize n = 0;
      const auto* px = static_cast<const guint8*>(g_variant_get_fixed_array(data, &n, 1));
      // Four bytes a pixel: a 32 × 32 bitmap must carry 4096.
      EXPECT_EQ(n, static_cast<gsize>(w) * h * 4) << w << "x" << h;
      // The length is part of the condition because the expectation above does not stop the test,
      // and the pixel reads need data to be there.
      if (w == 32 && h == 32 && n == 32 * 32 * 4) {
        found_32 = true;
        // ARGB in network order: the red square, opaque.
        EXPECT_EQ(px[0], 255);
        // The fill #d02020 has red 208 and blue 32; the bounds 180 and 80 leave room for small
        // differences in rendering.
        EXPECT_GT(px[1], 180);
        EXPECT_LT(px[3], 80);
      }
      g_variant_unref(data);
    }
    EXPECT_TRUE(found_32);
    g_variant_unref(pixmaps);
    GVariant* tooltip = g_variant_lookup_value(props, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
    ASSERT_NE(tooltip, nullptr);
    const gchar* tip_title = nullptr;
    // The tooltip is (icon name, bitmaps, title, text), so index 2 is the title. It points into
    // `tooltip` and is compared before that is released.
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "泰萨直播录屏");
    g_variant_unref(tooltip);
    g_variant_unref(props);
    g_variant_unref(*all);

    // The left click, and the clicks that must do nothing.
    for (const char* method : {"SecondaryActivate", "ContextMenu"}) {
      auto r = host->call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                          g_variant_new("(ii)", 5, 5));
      ASSERT_TRUE(r.has_value()) << method;
      g_variant_unref(*r);
    }
    auto activate = host->call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 10, 10));
    ASSERT_TRUE(activate.has_value());
    g_variant_unref(*activate);
    // The count covers the two earlier calls as well, so exactly one click means that
    // SecondaryActivate and ContextMenu added none.
    EXPECT_EQ(clicks.wait(1, 10s).size(), 1u);
    EXPECT_TRUE(items.now().empty()) << "a click chose a menu item";

    // The menu, read and clicked through the menu protocol.
    std::string error;
    std::optional<GVariant*> layout;
    // Until the menu is served, GetLayout fails and is asked again every 50 ms; `error` keeps the
    // last failure for the message. The arguments ask for the root, 0, to full depth, -1, and the
    // empty list for all properties.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The menu's server joins the bus on a later turn of the loop.
    while (!(layout = host->call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                 &error)) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(layout.has_value()) << error;
    const auto entries = menu_entries(*layout);
    g_variant_unref(*layout);
    // Has to stop the test on a mismatch, since the loop indexes config.items by the position in
    // entries.
    ASSERT_EQ(entries.size(), config.items.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].label, config.items[i].text) << i;
      EXPECT_TRUE(entries[i].enabled) << i;
      auto r =
          host->call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", entries[i].id, "clicked", g_variant_new_int32(0), 0u));
      ASSERT_TRUE(r.has_value()) << i;
      g_variant_unref(*r);
      // Choices add up in click order. For i = 2 this waits for three values in all, and the last
      // must be "stop-all"; an entry that fired twice or out of order breaks the size or the id.
      const auto got = items.wait(i + 1, 10s);
      ASSERT_EQ(got.size(), i + 1);
      EXPECT_EQ(got[i], config.items[i].id);
    }
    // Still the single click from Activate: choosing menu entries must not count as clicking the
    // icon.
    EXPECT_EQ(clicks.now().size(), 1u);

    // The panel restarts: the item registers with the new watcher too.
    host.reset();
    // The first host has to be gone by now: while it held the name, the request that refuses to
    // queue would not be answered with 1. The new Host starts with an empty record, so one
    // registration there is a fresh one.
    auto again = std::make_unique<Host>();
    ASSERT_TRUE(again->become_watcher());
    auto second = again->registrations.wait(1, 20s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].service, service);

    // The same config that built the tray before is now refused, because a tray already exists.
    // The outer result is still expected to hold a value, as the call itself ran.
    auto twice = desktop::call([&] { return desktop::build_tray(config); }, 10s);
    ASSERT_TRUE(twice.has_value());
    EXPECT_FALSE(twice->has_value());
  });
}

}  // namespace
}  // namespace plumacast
