#include "plumacast/desktop/message_dialog.hpp"

#include <gtk/gtk.h>

namespace plumacast::desktop {

namespace {
GtkWidget* g_shown = nullptr;  // main thread only
}  // namespace

void close_message_dialog() {
  if (g_shown) gtk_dialog_response(GTK_DIALOG(g_shown), GTK_RESPONSE_DELETE_EVENT);
}

int run_message_dialog(const MessageDialog& d) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", d.headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  // A screen reader names the dialog by the program, not by "Error".
  atk_object_set_name(gtk_widget_get_accessible(dialog), d.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Paths and causes can be long and are worth copying into a search.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l; l = l->next) {
    if (!GTK_IS_LABEL(l->data)) continue;
    gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(l->data), 60);
  }
  g_list_free(labels);
  // GTK answers a closed dialog with GTK_RESPONSE_DELETE_EVENT; the ids of
  // the choices are kept apart from GTK's own (negative) responses.
  for (const auto& c : d.choices) gtk_dialog_add_button(GTK_DIALOG(dialog), c.label.c_str(), c.id);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), d.default_choice);
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), d.default_choice))
    gtk_widget_grab_focus(button);
  g_shown = dialog;
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  g_shown = nullptr;
  gtk_widget_destroy(dialog);
  for (const auto& c : d.choices)
    if (c.id == response) return response;
  return d.closed_choice;
}

}  // namespace plumacast::desktop
