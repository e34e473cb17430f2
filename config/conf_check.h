// The rules a configuration must meet to be read as it was meant: the command editor's
// checks with its messages, the driver's start-up checks with its notices, and the range of
// every field. The editor and the driver call the rules they apply themselves; rtconf's
// check and write apply all of them to a whole record.
#ifndef CONFIG_CONF_CHECK_H_
#define CONFIG_CONF_CHECK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"

// One problem of a record: the row (0..999, or -1 for a global setting), the member it is
// about and the message the editor or the driver gives for it (or a message of ours where
// neither says anything).
struct ConfProblem {
  int row = -1;
  std::string field;
  std::string message;
  bool operator==(const ConfProblem&) const = default;
};

// The editor's rules, each giving the editor's message when the value fails it.
// ADD: "Count must be 1 or greater" for a count below 1.
std::optional<std::string> CountProblem(int32_t count);
// ADD: "Database point invalid" for point 0.
std::optional<std::string> DatabasePointProblem(int32_t point);
// ADD: "Invalid register value" for a text that does not begin with a number of the base
// its last character selects (H or h: hexadecimal), or that is longer than 31 characters.
std::optional<std::string> RegisterTextProblem(const std::string& text);
// Field exchange of the scan period point: "Enter an integer between 0 and 10000.".
std::optional<std::string> ScanPeriodPointProblem(int32_t point);

// The driver's start-up rules, each giving the driver's notice. `row` is the command row,
// `driver_code` the runtime code of the command (FunctionKindInfo::driver_code).
std::optional<std::string> BaudIndexNotice(int32_t protocol, int32_t baud_index);
std::optional<std::string> UnsupportedFunctionNotice(int row, int32_t function);
// Reference 0 (a Register text without a number, or one whose low 16 bits are 0) would be
// protocol address -1.
std::optional<std::string> StartRegisterNotice(int row, int64_t start_register);
std::optional<std::string> TransferCountNotice(int row, int driver_code, int64_t count);
// Largest count of one read or write of the runtime code, or 0 when the count is not sent.
int TransferCountLimit(int driver_code);

// Every problem of the record: global settings first, then the used rows in row order,
// each row's fields in the order of the record.
std::vector<ConfProblem> CheckConfiguration(const MODBUSConf& conf);

// What the checks above pass but the driver or the serial line will refuse, or what is very
// likely a mistake: a serial line the driver cannot open with these settings, registers
// numbered as some device manuals do (40001 for holding register 1), database points that
// two rows claim, a fail point inside a row's points, a text holding U+FFFD. `is_virtual_com` tells
// whether a COM port number is a virtual COM port (Modbus RTU over TCP, which opens no line); it is
// asked only for a setting the line would refuse.
std::vector<ConfProblem> CheckWarnings(const MODBUSConf& conf,
                                       const std::function<bool(int32_t)>& is_virtual_com);

// What the file variant that `path` selects cannot hold: one problem for every setting and
// every field of a used row that would read back different from the record. SlaveID is left
// out for serial protocols, where no reader uses it.
std::vector<ConfProblem> FormatLosses(const MODBUSConf& conf, const std::string& path);

// "row 3, Count: Count must be 1 or greater", "BaudIndex: ...", or the message alone.
std::string DescribeProblem(const ConfProblem& problem);

#endif  // CONFIG_CONF_CHECK_H_
