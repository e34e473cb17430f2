/*
 * Formats printf-style text by measuring it first with vsnprintf on a copy of the arguments, then
 * writing into a string of that size.
 */
#include "driver/messages.h"

#include <cstdarg>
#include <cstdio>

#include "dbclient/vomrel_client.h"

namespace driver {

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The size + 1 lets vsnprintf put its terminator in the string's own final slot.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

void PostMessage(const std::string& text) {
  PostSystemMessage(text.c_str());
}

void ShowMessageBox(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  PostMessage(text);
}

}  // namespace driver
