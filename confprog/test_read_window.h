// What the window gives its test read: the request from its fields, and the services of
// its engine.
#ifndef CONFPROG_TEST_READ_WINDOW_H_
#define CONFPROG_TEST_READ_WINDOW_H_

#include "confprog/test_read.h"

class CSkerrinDlg;
struct EngineServices;

// The window's fields as its last exchange left them, and the IP address control.
TestReadRequest TestReadRequestFrom(CSkerrinDlg& dialog);

// What the program hands its engine: virtual COM map failures go to the database's system
// messages, as the driver's do; the pause between attempts is a plain sleep.
EngineServices WindowEngineServices();

#endif  // CONFPROG_TEST_READ_WINDOW_H_
