// A configuration record as JSON text, for engineers who keep configurations in version
// control: the whole record, or a compact form with the used rows only, with the list
// fields as indexes or as the names the window's lists show.
#ifndef CONFIG_CONF_JSON_H_
#define CONFIG_CONF_JSON_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/modbus_conf.h"

// A JSON text that describes no record; what() names the member, e.g.
// "Commands[2].Count: 4294967296 is not a 32-bit integer".
class ConfJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConfJsonForm {
  // Used rows only, each with its "Row"; no FormatVersion or Unversioned, which describe
  // the file read rather than the configuration. One line per command.
  bool compact = false;
  // List fields (Function, BaudIndex, DataBitsIndex, StopBitsIndex, ParityIndex, Protocol,
  // FloatType) as the window's lists show them, e.g. "9600"; an index outside its list
  // stays a number.
  bool names = false;
};

std::string ConfToJsonText(const MODBUSConf& conf, ConfJsonForm form);

// The record a JSON text describes. Either form is accepted, and a list field may hold its
// index or its name (for Function also the change log's name). A command goes to its "Row"
// when it has one, else to its position in "Commands". Settings left out take the values
// of File -> New (NewSettings), command members those of the editor's empty command; rows
// left out, and rows not in use, are filler records, as the window writes them. A text
// that is not UTF-8 is printed with its bytes in a further member (Register and
// RegisterBytes), from which it is read back. A member given twice is an error. Throws
// ConfJsonError.
MODBUSConf ConfFromJsonText(std::string_view text);

// Moves the used rows together to rows 0 upward in row order, as the window saves its
// command table, with filler records after them. Returns the (from, to) rows that moved.
std::vector<std::pair<int, int>> PackUsedRows(MODBUSConf& conf);

// The entries of a list field as the window's drop-down lists show them; empty for a field
// that is no list.
std::vector<std::string> ListFieldNames(std::string_view field);

// Every member of the JSON form: its range and meaning, with the names of list entries.
std::string FieldHelp();

#endif  // CONFIG_CONF_JSON_H_
