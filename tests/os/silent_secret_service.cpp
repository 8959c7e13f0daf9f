// Secret Services that never give their answer, owning
// org.freedesktop.secrets on the session bus:
//   silent  drops every call made to it, as a daemon that hangs does;
//   prompt  answers as far as a prompt (a session, no stored item, the
//           default collection, a new item that needs the user's consent)
//           and then never completes the prompt, not even once dismissed,
//           as a keyring whose prompt nobody sees or can close.
// Prints "ready" once the name is its own, then runs until it is killed or
// its bus goes away.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";

bool g_prompt_mode = false;
GDBusConnection* g_bus = nullptr;

// The answer of the prompt mode to one call; nullptr: none, ever.
GDBusMessage* answer(GDBusMessage* call) {
  const char* iface = g_dbus_message_get_interface(call);
  const char* member = g_dbus_message_get_member(call);
  if (!iface || !member) return nullptr;
  auto is = [&](const char* i, const char* m) {
    return std::strcmp(iface, i) == 0 && std::strcmp(member, m) == 0;
  };
  auto reply = [&](GVariant* body) {
    GDBusMessage* r = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(r, body);
    return r;
  };
  if (is("org.freedesktop.DBus.Properties", "GetAll"))
    return reply(g_variant_new_parsed("(@a{sv} {},)"));
  if (is("org.freedesktop.Secret.Service", "OpenSession")) {
    const char* algorithm = nullptr;
    g_variant_get_child(g_dbus_message_get_body(call), 0, "&s", &algorithm);
    if (!algorithm || std::strcmp(algorithm, "plain") != 0)
      return g_dbus_message_new_method_error_literal(
          call, "org.freedesktop.DBus.Error.NotSupported", "only plain");
    return reply(
        g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
  }
  if (is("org.freedesktop.Secret.Service", "SearchItems"))
    return reply(g_variant_new_parsed("(@ao [], @ao [])"));
  if (is("org.freedesktop.Secret.Service", "ReadAlias"))
    return reply(g_variant_new("(o)", kCollection));
  if (is("org.freedesktop.Secret.Collection", "CreateItem"))
    return reply(g_variant_new("(oo)", "/", kPrompt));
  if (is("org.freedesktop.Secret.Prompt", "Prompt") ||
      is("org.freedesktop.Secret.Prompt", "Dismiss"))
    return reply(g_variant_new("()"));
  return nullptr;
}

// On the main loop: the filter's thread must not send.
gboolean send_answer(gpointer data) {
  auto* call = static_cast<GDBusMessage*>(data);
  if (GDBusMessage* r = answer(call)) {
    g_dbus_connection_send_message(g_bus, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }
  g_object_unref(call);
  return G_SOURCE_REMOVE;
}

GDBusMessage* take_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  // The bus daemon's own calls (name ownership) are answered as usual.
  const char* sender = g_dbus_message_get_sender(message);
  if (sender && g_str_equal(sender, "org.freedesktop.DBus")) return message;
  if (g_prompt_mode) {
    g_idle_add(send_answer, message);  // takes the filter's reference
  } else {
    g_object_unref(message);
  }
  return nullptr;
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void lost(GDBusConnection*, const gchar*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "silent") != 0 && std::strcmp(argv[1], "prompt") != 0)) {
    std::fprintf(stderr, "usage: %s silent|prompt\n", argv[0]);
    return 2;
  }
  g_prompt_mode = std::strcmp(argv[1], "prompt") == 0;
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_add_filter(g_bus, take_calls, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(g_bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                               acquired, lost, loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(g_bus);
  return 0;
}
