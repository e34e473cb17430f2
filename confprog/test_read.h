// The test read of the main window's TEST button: what it reads with the editor row and
// the connection settings, the values of the "Read Result" dialog and how that dialog
// lays them out, apart from any window toolkit. `rtconf test` runs the same read for one
// row of a configuration file.
#ifndef CONFPROG_TEST_READ_H_
#define CONFPROG_TEST_READ_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/modbus_conf.h"
#include "confprog/view.h"

class ModbusMainProtocol;

// The values the test takes from the main window at the moment of the press.
struct TestReadRequest {
  int32_t Protocol = 1;  // 0 Modbus TCP, 1 Modbus RTU, 2 Modbus ASCII
  uint32_t IpAddress = 0;
  int32_t NetworkPort = kDefaultNetworkPort;
  int32_t ComPort = 1;
  int32_t BaudIndex = 3;
  int32_t DataBitsIndex = 1;
  int32_t StopBitsIndex = 0;
  int32_t ParityIndex = 0;
  int32_t Slave = 0;
  int32_t Function = 0;
  std::string Register = "0";
  int32_t Count = 0;
  int32_t FloatType = 0;
  std::size_t CommandCount = 0;  // rows of the command table
};

// What the window takes for row `row` of `conf` once it has opened the file and the
// engineer has clicked that row in the grid: the file's connection settings (an RT2 file
// is always Modbus RTU on the default network port) and the row's command, its address
// in the IP address control for Modbus TCP. The command table holds the rows in use.
TestReadRequest TestReadRequestForRow(const MODBUSConf& conf, std::size_t row, bool rt2);

// The result list of the "Read Result" dialog (dialog 131), filled by the test.
class CTestDlg {
 public:
  // The most values the dialog holds.
  static constexpr int kMaxValues = 10000;
  static constexpr int kRowsPerPair = 10;
  // Above this many values the dialog is shown twice as wide.
  static constexpr int kWidenAbove = 50;

  std::vector<double> values;  // in list order
  int16_t count = 0;
  int32_t kind = 0;
  int16_t start = 0;
  std::string caption_text;  // "Read %d Registers starting from %s"

  // "Modbus Configuration Program - " and the caption text.
  std::string Caption() const;
  // Where value i goes: row i mod 10 of column pair i / 10.
  static int RowOf(int i) { return i % kRowsPerPair; }
  static int PairOf(int i) { return i / kRowsPerPair; }
  // The register number of value i: start + 2i for floats, start + i otherwise.
  std::string RegisterText(int i) const;
  // "%0.4f" for floats, "%0.0f" for bits and registers.
  std::string ValueText(int i) const;
  int Pairs() const;
  // The kind reads floats, two registers each.
  bool ShowsFloats() const;
  // Width in pixels of each column for a list whose outer width is `list_width`.
  int ColumnWidth(int list_width) const;
  bool Widened() const { return count > kWidenAbove; }
};

// The dialog's rectangles: the dialog window's width, the list and the "Close" button
// in dialog client pixels.
struct ReadResultGeometry {
  int dialog_width = 0;
  ViewRect list;
  ViewRect close;
  bool operator==(const ReadResultGeometry&) const = default;
};

// Above 50 values: the dialog twice as wide, the list twice as wide plus 20 pixels, and
// "Close", at its size and height, moved so its right edge meets the list's right edge.
ReadResultGeometry WidenReadResult(const ReadResultGeometry& template_geometry);

// Steps before any channel is opened: table full, count, register text. The message to
// show, or nothing when the test may go on.
std::optional<std::string> CheckTestRead(const TestReadRequest& request);

struct TestReadOutcome {
  std::optional<std::string> message;  // set when the test failed
  CTestDlg result;                     // filled when it did not
};

// Opens the channel, reads, closes. Blocks for the device's time-outs and retries, so the
// window runs it away from its own thread. Expects a request that CheckTestRead passed.
TestReadOutcome PerformTestRead(ModbusMainProtocol& protocol, const TestReadRequest& request);

#endif  // CONFPROG_TEST_READ_H_
