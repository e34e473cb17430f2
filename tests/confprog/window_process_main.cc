// The window's logic in a process of its own, on a terminal of its own, as an engineer runs
// skerrin from a terminal window: opens the configuration named, runs Save and Restart,
// prints each message shown on standard output, and ends. The tests of what Save and
// Restart leaves behind once the window is gone run it.
//
// It leads a session whose controlling terminal is a pseudo terminal on its standard input
// and error, so that its end hangs that terminal up as closing a terminal window does.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "confprog/control_ids.h"
#include "confprog/memory_view.h"
#include "confprog/skerrin_dlg.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: confprog_window_process CONFIGURATION\n");
    return 2;
  }
  if (setsid() < 0) {
    std::perror("setsid");
    return 1;
  }
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    std::perror("posix_openpt");
    return 1;
  }
  // The first terminal a session leader opens becomes its controlling terminal.
  const int user_side = open(ptsname(terminal), O_RDWR);
  if (user_side < 0 || dup2(user_side, 0) < 0 || dup2(user_side, 2) < 0) {
    std::perror("open the terminal");
    return 1;
  }

  MemoryView view;
  CSkerrinDlg dlg(view);
  dlg.OnInitDialog();
  view.QueueFile(argv[1]);
  dlg.OnCommand(cmd::kOpen);
  dlg.OnCommand(cmd::kSaveAndRestart);
  for (const auto& message : view.messages()) std::cout << message.text << '\n';
  return 0;
}
