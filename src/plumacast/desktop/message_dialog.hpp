#pragma once
// A message the program must give before it has a page to give it in (the
// start-up cannot go on): a GTK dialog of its own, with the answers the
// caller offers.

#include <string>
#include <vector>

namespace plumacast::desktop {

struct DialogChoice {
  int id = 0;
  std::string label;
};

struct MessageDialog {
  std::string title;     // the window's title
  std::string headline;  // the first, bold line
  std::string body;      // what happened, where, and what to do
  std::vector<DialogChoice> choices;
  int default_choice = 0;  // answered by Enter
  int closed_choice = 0;   // answered when the dialog is closed (Escape, the window's ×)
};

// Shows the dialog until it is answered and returns the chosen id. Runs the
// dialog's own loop: the main thread only, before or outside the main loop.
int run_message_dialog(const MessageDialog& dialog);

// Answers the dialog shown now, if any, as closed (a system exit request
// while the start-up asks). Main thread.
void close_message_dialog();

}  // namespace plumacast::desktop
