/*
 * Puts an icon with a menu into the desktop's tray by exporting an object on the session bus.
 * build_tray writes the icon file, renders bitmaps, exports the object and the menu, settles a bus
 * name and only then watches for the tray's watcher, so a host that hears of the item can already
 * read it. After that the host drives everything: it reads properties, reports clicks and picks
 * menu entries. The callbacks find the configuration through one global state, which stays
 * allocated once it is set.
 */
#include "plumacast/desktop/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "plumacast/desktop/main_thread.hpp"

namespace plumacast::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before the handlers run. A property added
// here also needs a branch in get_property returning exactly the declared type, and a method needs
// one in method_call.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One bitmap of the icon as the item's hosts read it: width, height and
// ARGB32 pixels in network byte order.
struct Pixmap {
  // Width and height at once, as the bitmaps are square.
  int size = 0;
  // Holds size * size * 4 bytes without row padding, alpha first; a 16 pixel icon takes 1024.
  std::string argb;
};

struct TrayState {
  TrayConfig config;
  GDBusConnection* bus = nullptr;
  // The name sent to the watcher: the requested well-known name, or the connection's unique name
  // when that was refused. Empty while there is no bus.
  std::string bus_name;
  std::vector<Pixmap> pixmaps;
  DbusmenuServer* menu = nullptr;
  guint watch = 0;
};
// Set once by build_tray. GDBus runs the object's callbacks in the main context of the thread that
// registered it, here the main thread, so they read this without a lock.
TrayState* g_tray = nullptr;

// The icon drawn at each size some host asks for: hosts without the icon
// folder's lookup (IconThemePath) show only these.
std::vector<Pixmap> render_pixmaps(const std::string& bytes) {
  std::vector<Pixmap> out;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Must come before the first write: a vector icon is then drawn at this size rather than
    // enlarged from a smaller bitmap.
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool wrote = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* loaded = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader may deliver another size than asked for, while the pixel loop reads exactly size
    // by size. Scaling also yields a pixbuf of our own, which outlives the loader that owns the
    // loaded one.
    GdkPixbuf* pix =
        loaded ? gdk_pixbuf_scale_simple(loaded, size, size, GDK_INTERP_BILINEAR) : nullptr;
    g_object_unref(loader);
    // A size that cannot be decoded is left out; if none can be, IconPixmap is an empty array and
    // hosts have only the icon file.
    if (!pix) continue;
    const int channels = gdk_pixbuf_get_n_channels(pix);
    const bool alpha = gdk_pixbuf_get_has_alpha(pix);
    // Rows can be padded, so they are stepped by stride and not by width times channels. At 22
    // pixels with 3 channels a row holds 66 bytes, but the next one may start at 68.
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    Pixmap p;
    p.size = size;
    p.argb.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* c = px + y * stride + x * channels;
        // The source order is R, G, B and perhaps A; the output is A, R, G, B. Writing single
        // bytes gives network order on any machine. An opaque red pixel without alpha, 255 0 0,
        // becomes 255 255 0 0.
        p.argb.push_back(static_cast<char>(alpha ? c[3] : 255));
        p.argb.push_back(static_cast<char>(c[0]));
        p.argb.push_back(static_cast<char>(c[1]));
        p.argb.push_back(static_cast<char>(c[2]));
      }
    }
    g_object_unref(pix);
    out.push_back(std::move(p));
  }
  return out;
}

GVariant* pixmap_array(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    GVariant* data =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    // "@ay" takes the finished byte array as it is, along with its floating reference, so there is
    // nothing to unref here.
    g_variant_builder_add(&b, "(ii@ay)", p.size, p.size, data);
  }
  return g_variant_builder_end(&b);
}

GVariant* empty_pixmaps() {
  // With no elements to infer the type from, the element type has to be named.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Answers a host's property read. The returned values are floating and GDBus takes them over. The
// state is used without a null check, which holds because build_tray sets it before exporting the
// object.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError** error, gpointer) {
  const TrayState& t = *g_tray;
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(t.config.id.c_str());
  if (n == "Title") return g_variant_new_string(t.config.tooltip.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // The same id is the stem of the file build_tray writes, so a host that looks in IconThemePath
  // finds this name there.
  if (n == "IconName") return g_variant_new_string(t.config.id.c_str());
  if (n == "IconThemePath") return g_variant_new_string(t.config.icon_dir.c_str());
  if (n == "IconPixmap") return pixmap_array(t.pixmaps);
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") {
    // The four parts are icon name, bitmaps, title and descriptive text; the tooltip goes into the
    // title and the text stays empty.
    return g_variant_new("(s@a(iiay)ss)", t.config.id.c_str(), empty_pixmaps(),
                         t.config.tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // A null return must come with an error set, which GDBus sends back to the host.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return nullptr;
}

// A left click is the host's Activate. The menu is the host's to open from
// the Menu property, so ContextMenu, the middle click and scrolling do
// nothing here.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "Activate") {
    // Replies before running the callback, so the host does not wait for whatever on_activate
    // does. The reply also uses up the invocation, so it must not be touched afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_tray && g_tray->config.on_activate) g_tray->config.on_activate();
    return;
  }
  if (m == "ContextMenu" || m == "SecondaryActivate" || m == "Scroll") {
    // Answered as a success with no result, so a host that sends these gets neither an error nor a
    // timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "unknown method %s", method);
}

void register_with_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  if (!g_tray) return;
  // Asynchronous, so a slow watcher does not hold up the main loop during the 5 second limit.
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        // A failure is only reported; the next attempt comes when the watcher's name appears on
        // the bus again.
        if (error) {
          std::fprintf(stderr, "托盘图标未能登记到系统托盘：%s\n", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

void activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* id = static_cast<std::string*>(data);
  if (g_tray && g_tray->config.on_item) g_tray->config.on_item(*id);
}

DbusmenuMenuitem* build_menu(const std::vector<TrayItem>& items) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    // Each entry's handler owns a heap copy of the item's id, which the closure's destroy function
    // deletes with the connection. The id therefore stays valid however long the menu lives,
    // whatever happens to `items`.
    g_signal_connect_data(
        entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(activated),
        new std::string(item.id),
        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    dbusmenu_menuitem_child_append(root, entry);
    // The parent holds its own reference to the child, so ours is dropped.
    g_object_unref(entry);
  }
  // The caller owns this reference; build_tray releases it once the menu server has taken the
  // root.
  return root;
}

}  // namespace

base::Status build_tray(const TrayConfig& config) {
  if (!on_main_thread()) return base::fail("托盘只能在界面线程创建");
  if (config.icon.empty()) return base::fail("app icon");
  // Checked before anything is written, so a second call leaves the existing tray and its icon
  // file as they are.
  if (g_tray) return base::fail("托盘已创建");
  std::error_code ec;
  std::filesystem::create_directories(config.icon_dir, ec);
  ::chmod(config.icon_dir.c_str(), 0700);
  {
    // The inner block closes the stream, and so flushes the file, before any host can be told of
    // it. A folder that could not be created also shows up here, as a failed write.
    std::ofstream out(config.icon_dir / (config.id + "." + config.icon_extension),
                      std::ios::binary | std::ios::trunc);
    out.write(config.icon.data(), static_cast<std::streamsize>(config.icon.size()));
    if (!out) return base::fail("无法写入托盘图标：" + config.icon_dir.string());
  }
  auto* t = new TrayState{config, nullptr, {}, render_pixmaps(config.icon), nullptr, 0};
  // Has to precede registering the object, since property reads go straight to this pointer.
  g_tray = t;

  GError* error = nullptr;
  t->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Having no bus counts as success: the program runs on without an icon, the state stays set and
  // tray_bus_name stays empty.
  if (!t->bus) {
    std::fprintf(stderr, "没有会话总线，托盘图标不显示：%s\n", error ? error->message : "");
    if (error) g_error_free(error);
    return {};
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  const guint object = g_dbus_connection_register_object(t->bus, kItemPath, node->interfaces[0],
                                                         &vtable, nullptr, nullptr, &error);
  // The registration keeps its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(node);
  if (object == 0) {
    base::Status st = base::fail(std::string("无法创建托盘图标：") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return st;
  }
  // Must be the path the Menu property gives out, or hosts would look for the menu elsewhere.
  t->menu = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = build_menu(config.items);
  dbusmenu_server_set_root(t->menu, root);
  g_object_unref(root);

  // The name hosts know items by: one per process.
  t->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Process 1234 asks for org.kde.StatusNotifierItem-1234-1. This blocks for at most 5 seconds; a
  // failed call leaves `answer` at 0 and is handled like a refused name. The name must be settled
  // before the watch below starts, because register_with_watcher sends it.
  GVariant* reply = g_dbus_connection_call_sync(
      t->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", t->bus_name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer != 1 /* primary owner */) {
    // Hosts also take the connection's own name.
    std::fprintf(stderr, "托盘图标的总线名称不可用：%s\n", error ? error->message : "");
    if (error) g_error_free(error);
    // A unique name looks like :1.42 and is assigned by the bus, so it needs no request that could
    // be refused.
    t->bus_name = g_dbus_connection_get_unique_name(t->bus);
  }
  // Registers now when a tray host runs, and again whenever one (re)starts.
  t->watch = g_bus_watch_name_on_connection(t->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            register_with_watcher, nullptr, nullptr, nullptr);
  return {};
}

// After a refused name request this gives the connection's unique name instead of the well-known
// one.
std::string tray_bus_name() {
  return g_tray ? g_tray->bus_name : std::string();
}

}  // namespace plumacast::desktop
