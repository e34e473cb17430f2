// The operators' tool's parts: its commands, one function each (tool_points.cc,
// tool_database.cc), what they print (tool_output.cc), and the command line (tool_main.cc).
#ifndef VOMREL_TOOL_H_
#define VOMREL_TOOL_H_

#include <signal.h>

#include <chrono>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vomrel/store.h"

namespace vomrel::tool {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

// Set by SIGINT and SIGTERM: a command that waits ends.
extern volatile sig_atomic_t interrupted;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that cannot be done as asked: exit 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the command line gave, for every command.
struct ToolArguments {
  std::string path;  // the database
  std::chrono::milliseconds time_limit{};
  bool as_json = false;
  int from = 1;
  int to = INT_MAX;
  int point = 0;
  double value = 0.0;
  bool wait = false;
  double timeout_s = 30.0;
  std::string number;
  std::optional<std::string> descriptor, tag, units;
  bool follow = false;
  int interval_ms = 200;
  int slot = 0;
  int count = 0;
  std::string copy_target;
  bool replace = false;
  bool while_running = false;
};

// A command on the open database; returns the exit status, throws UsageError or another
// exception (exit 1).
using Command = int (*)(Store& store, const ToolArguments& arguments);
int PointsCommand(Store& store, const ToolArguments& arguments);
int GetCommand(Store& store, const ToolArguments& arguments);
int SetCommand(Store& store, const ToolArguments& arguments);
int StatusCommand(Store& store, const ToolArguments& arguments);
int DescribeCommand(Store& store, const ToolArguments& arguments);
int AlarmCommand(Store& store, const ToolArguments& arguments);
int MessagesCommand(Store& store, const ToolArguments& arguments);
int ChangesCommand(Store& store, const ToolArguments& arguments);
int SlotsCommand(Store& store, const ToolArguments& arguments);
int DevicesCommand(Store& store, const ToolArguments& arguments);
int TerminateCommand(Store& store, const ToolArguments& arguments);
int WatchCommand(Store& store, const ToolArguments& arguments);
int DbInfoCommand(Store& store, const ToolArguments& arguments);
int CopyCommand(Store& store, const ToolArguments& arguments);

// What the commands print.
std::string FormatValue(double value);
// "Modbus in slot 0 (plant.rt3)".
std::string DriverName(const DriverSlot& driver);
void PrintPoints(const std::vector<PointState>& points, bool as_json);
void PrintSlots(const std::vector<DriverSlot>& slots, bool as_json);
void PrintDevices(const std::vector<DeviceRecord>& devices, bool as_json);
void PrintLines(const std::vector<LogLine>& lines, bool as_json);

// A database on a server says when `what` happens, and is waited for at most `server_ms`;
// the file is looked at again after `file_ms`.
void WaitForChange(Store& store, Change what, int server_ms, int file_ms);

}  // namespace vomrel::tool

#endif  // VOMREL_TOOL_H_
