// The anchor of the first window's memory: a GtkWindow holding one
// WebKitWebView that shows a short page, with WebKitGTK's defaults and
// nothing of the program. scripts/ui_memory.sh reads its resident memory
// and that of its web process beside the program's.
//
//   plumacast_bench_bare_window   (under an X server; ends on SIGTERM)

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><p>bare window</p></body></html>",
                            "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
