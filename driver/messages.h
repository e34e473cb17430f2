// Texts for operators: system messages of the database, and the driver's message boxes,
// which have no screen here and go to standard error as well.
#ifndef DRIVER_MESSAGES_H_
#define DRIVER_MESSAGES_H_

#include <string>

namespace driver {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

void PostMessage(const std::string& text);
void ShowMessageBox(const std::string& text);

}  // namespace driver

#endif  // DRIVER_MESSAGES_H_
