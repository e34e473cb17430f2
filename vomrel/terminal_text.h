// Texts from devices and drivers as a terminal may show them: a device's string registers
// can hold any bytes, and printed raw they could clear the screen, move the cursor or start
// a line that looks like a row of the table.
#ifndef VOMREL_TERMINAL_TEXT_H_
#define VOMREL_TERMINAL_TEXT_H_

#include <string>

namespace vomrel {

// The text with every control character escaped: \n, \r, \t and \e by name, other C0
// controls, DEL and bytes that are no UTF-8 as \xNN, C1 controls (U+0080 to U+009F) as
// \u0080; everything else, backslashes too, as it is.
std::string TerminalSafe(const std::string& text);

}  // namespace vomrel

#endif  // VOMREL_TERMINAL_TEXT_H_
