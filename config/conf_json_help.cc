// The help text of the JSON form: every member with its range and meaning, and the entries
// of the list fields.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/conf_json.h"
#include "config/function_kind.h"

namespace {

// One line of the help: the member's name, the text of its range column (a span such as 0..2, or
// text, hex, bool) and its meaning.
struct FieldEntry {
  const char* name;
  const char* range;
  const char* meaning;
};

// The entries of a list field, each on its own indented line as its index and its quoted name; for
// a field with no list ListFieldNames gives none and the text is empty, so entry adds nothing for
// it.
std::string ListText(std::string_view field) {
  const std::vector<std::string> names = ListFieldNames(field);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += "\n      " + std::to_string(i) + " \"" + names[i] + "\"";
    // ListFieldNames builds the Function names by kind number, so the same i finds the change
    // log's name, the other name a Function may take.
    if (field == "Function") {
      text += " or \"" + std::string(FindFunctionKind(static_cast<int32_t>(i))->log_name) + "\"";
    }
  }
  return text;
}

}  // namespace

// Prints the two tables, then the values a left-out member takes, read at run time from
// NewSettings and ResetRecord, the same starting points ConfFromJsonText and CommandFromJson use.
// The ranges are text for the reader: on read, apart from Row's 0 to 999, a number is checked only
// to fit 32 bits.
std::string FieldHelp() {
  // Printed in this order; nothing checks a name here against the members ConfFromJsonText
  // accepts.
  const FieldEntry settings[] = {
      {"Protocol", "0..2", "the protocol family of every command"},
      {"ComPort", "1..", "serial port number, 1 for COM1 (serial protocols)"},
      {"BaudIndex", "0..6", "baud rate (serial protocols)"},
      {"DataBitsIndex", "0..1", "data bits (serial protocols)"},
      {"StopBitsIndex", "0..1", "stop bits (serial protocols)"},
      {"ParityIndex", "0..4", "parity (serial protocols)"},
      {"NetworkPort", "1..65535", "TCP port of every device (Modbus TCP; 502 by default)"},
      {"IPAddress", "a.b.c.d", "the address last shown in the window's IP address field"},
      {"IPAddressBytes", "hex", "the bytes of IPAddress (see Texts below)"},
      {"ScanInterval", "0..", "scan interval in milliseconds"},
      {"FailPoint", "0..", "point set to 1.0 while the channel fails; 0 = none"},
      {"ScanPeriodPoint", "0..10000", "point that receives the measured scan period; 0 = none"},
      {"SignalEOS", "0..1", "1: the driver signals end of scan to the database after each cycle"},
      {"ConfigVersion", "0..", "raised by the window at each save that changed something"},
      {"FormatVersion", "2", "format number of the file read (json only; write ignores it)"},
      {"Unversioned", "bool", "the file read carried no format number (json only)"},
  };
  // Row places a command rather than being stored in it; the other numbers are those CommandMember
  // takes.
  const FieldEntry commands[] = {
      {"Row", "0..999", "row of the file (compact form); rows not listed are unused"},
      {"Address", "text",
       "Modbus TCP: the device's IPv4 address; serial: the slave address 0..255"},
      {"AddressBytes", "hex", "the bytes of Address (see Texts below)"},
      {"SlaveID", "0..255", "Modbus TCP unit identifier (the window stores 0 for serial)"},
      {"Function", "0..13", "command kind"},
      {"Count", "1..",
       "values moved: at most 2000 bits, 125 registers read (62 floats), "
       "123 registers written"},
      {"DatabasePoint", "1..65535", "first point of the block; 0 leaves the row unused"},
      {"FailPoint", "0..65535", "point set to 1.0 while this command fails; 0 = none"},
      {"FloatType", "0..7",
       "byte order of a float (Function 7 only): which of the float's bytes A (most "
       "significant) to D each wire byte carries"},
      {"RegisterIsHex", "0..1", "1: Register is hexadecimal text (ends in H)"},
      {"Register", "text",
       "first register or coil (1-based) as typed, e.g. 40 or 1AH; at most 31 characters"},
      {"RegisterBytes", "hex", "the bytes of Register (see Texts below)"},
  };
  // Columns start at 18 and 28, with at least one space after a name or range that reaches them: "
  // ComPort" is 9 characters and is padded to 18, the range "1.." brings it to 21, and it is
  // padded to 28, where the meaning begins.
  auto entry = [](const FieldEntry& f) {
    std::string line = "  ";
    line += f.name;
    line.resize(std::max<std::size_t>(line.size() + 1, 18), ' ');
    line += f.range;
    line.resize(std::max<std::size_t>(line.size() + 1, 28), ' ');
    return line + f.meaning + ListText(f.name) + "\n";
  };
  std::string text =
      "Members of a configuration as rtconf json prints and rtconf write reads them.\n"
      "Numbers are 32-bit integers. A list field takes its index or the name the window's\n"
      "list shows (json --names prints names); Function also takes the change log's name.\n"
      "\nSettings\n";
  for (const FieldEntry& f : settings) text += entry(f);
  text += "\nCommands (one object per row; a row is in use when DatabasePoint is above 0)\n";
  for (const FieldEntry& f : commands) text += entry(f);
  const NewConfigurationSettings n = NewSettings();
  const MOD_COMMAND c = MOD_COMMAND::ResetRecord();
  const auto number = [](const char* name, int32_t value) {
    return std::string(name) + " " + std::to_string(value);
  };
  const auto quoted = [](const char* name, const std::string& value) {
    // As the JSON form prints the text: quoted, bytes that are not UTF-8 as U+FFFD.
    return std::string(name) + " " +
           nlohmann::ordered_json(value).dump(-1, ' ', false,
                                              nlohmann::ordered_json::error_handler_t::replace);
  };
  // The values as a list wrapped after about 90 columns, each line indented.
  const auto listed = [](const std::vector<std::string>& values) {
    // width is the current line's length, starting with the three-space indent; an item goes to a
    // new line when its leading space and itself would pass 90: at width 85 an item of 8
    // characters makes 94, so it starts a fresh line and width becomes 3 + 1 + 8 = 12.
    std::string lines = "   ";
    std::size_t width = lines.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Every item but the last ends in a comma, the last in a full stop.
      const std::string item = values[i] + (i + 1 < values.size() ? "," : ".");
      if (width + 1 + item.size() > 90) {
        lines += "\n   ";
        width = 3;
      }
      lines += " " + item;
      width += 1 + item.size();
    }
    return lines + "\n";
  };
  // The IPAddress shown is the one a default-constructed record holds, not a value from
  // NewSettings.
  text +=
      "\nMembers left out\n  A setting takes its value of File -> New in the window:\n" +
      listed({number("Protocol", n.Protocol), number("ComPort", n.ComPort),
              number("BaudIndex", n.BaudIndex), number("DataBitsIndex", n.DataBitsIndex),
              number("StopBitsIndex", n.StopBitsIndex), number("ParityIndex", n.ParityIndex),
              number("NetworkPort", n.NetworkPort), number("ScanInterval", n.ScanInterval),
              number("FailPoint", n.FailPoint), number("ScanPeriodPoint", n.ScanPeriodPoint),
              number("SignalEOS", n.SignalEOS), number("ConfigVersion", n.ConfigVersion),
              quoted("IPAddress", MODBUSConf().IPAddress)}) +
      "  A command member takes its value of the editor's empty command:\n" +
      listed({quoted("Address", c.Address), number("SlaveID", c.SlaveID),
              number("Function", c.Function), number("Count", c.Count),
              number("DatabasePoint", c.DatabasePoint), number("FailPoint", c.FailPoint),
              number("FloatType", c.FloatType), number("RegisterIsHex", c.RegisterIsHex),
              quoted("Register", c.Register)}) +
      "  A member may appear once in its object.\n"
      "\nTexts\n"
      "  Address, Register and IPAddress are the bytes of the file. A text that is not UTF-8\n"
      "  (a code-page text, e.g. 0xB0 for a degree sign) is printed with U+FFFD for each such\n"
      "  byte, and its bytes follow it as hexadecimal pairs in the member of the same name\n"
      "  with Bytes appended, e.g. \"Register\": \"40\\uFFFD\", \"RegisterBytes\": \"3430B0\".\n"
      "  write takes the bytes member where one is given; given both, the text must be what\n"
      "  the bytes print as, so that an edit of one is not lost to the other.\n";
  return text;
}
