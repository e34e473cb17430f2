/*
 * Runs the test read of one command and holds what the "Read Result" dialog shows. CheckTestRead
 * vets a request before any channel opens. PerformTestRead then takes the start reference from the
 * register text, opens a TestChannel whose constructor and destructor pair each protocol's open
 * with its close, and has ReadValues read into the buffer type of the function kind and turn it
 * into doubles. TestReadRequestForRow builds the same request from a file row instead of the
 * window. CTestDlg's helpers and WidenReadResult place the values in the list and size the dialog.
 */
#include "confprog/test_read.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "confprog/dotted_address.h"
#include "platform/serial_port.h"
#include "protocol/modbus_main_protocol.h"

namespace {

// CheckTestRead refuses once the table already holds this many commands, so a table of exactly
// 1000 rows is refused too.
constexpr std::size_t kMaxCommands = 1000;
// The register text is held in 31 characters, as ADD keeps it.
constexpr std::size_t kMaxRegisterText = 31;

// The start reference the register text names: hexadecimal when it ends in H or h.
std::optional<int16_t> StartReference(const std::string& text) {
  TextScanner scan(text);
  if (LegacyRegisterIsHex(text)) {
    const auto n = scan.Hex();
    if (!n) return std::nullopt;
    // Both branches cut the number to 16 bits and read it as signed. Decimal 40001 keeps its bits
    // as 40001 - 65536 = -25535, and that is the start_ref the read gets; text that scans as no
    // number gives nullopt.
    return static_cast<int16_t>(static_cast<uint16_t>(*n));
  }
  const auto n = scan.Decimal();
  if (!n) return std::nullopt;
  return static_cast<int16_t>(static_cast<uint16_t>(*n));
}

// snprintf cuts the text to 63 characters and always ends it with a terminator, so the buffer
// cannot overrun.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The one channel of a test read, closed the way its protocol pairs with its open.
class TestChannel {
 public:
  // Baud, data and stop bits are looked up for every protocol, though only the serial opens use
  // them. Any protocol other than 0 or 1 opens as ASCII, and the destructor splits the same way so
  // that the close matches the open.
  TestChannel(ModbusMainProtocol& protocol, const TestReadRequest& r) : protocol_(protocol) {
    protocol_kind_ = r.Protocol;
    const int baud = BaudRateAt(r.BaudIndex);
    const int data_bits = DataBitsAt(r.DataBitsIndex);
    const int stop_bits = StopBitsAt(r.StopBitsIndex);
    if (r.Protocol == 0) {
      name_ = FormatDottedAddress(r.IpAddress);  // the host as four numbers
      channel_ = protocol_.OpenTcp(name_, r.NetworkPort);
    } else if (r.Protocol == 1) {
      name_ = platform::ComPortName(r.ComPort);
      channel_ = protocol_.OpenRtu(name_, baud, data_bits, stop_bits, r.ParityIndex);
    } else {
      name_ = platform::ComPortName(r.ComPort);
      channel_ = protocol_.OpenAscii(name_, baud, data_bits, stop_bits, r.ParityIndex);
    }
  }
  ~TestChannel() {
    if (protocol_kind_ == 0) {
      protocol_.CloseTcp(channel_);
    } else if (protocol_kind_ == 1) {
      protocol_.CloseRtu(channel_);
    } else {
      protocol_.CloseSerial(channel_);
    }
  }
  // With no copies there is exactly one owner, so the destructor closes the channel once.
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  bool open() const { return static_cast<bool>(channel_); }
  const std::string& name() const { return name_; }

  // A read of the kind's register type into the buffer of that type.
  int Read(const FunctionKindInfo& kind, int slave, int16_t start, std::span<int32_t> bits,
           std::span<uint16_t> registers) {
    // Each kind fills only one buffer: the bits span for bit kinds, the registers span otherwise.
    // The caller passes the other span empty.
    return protocol_.Read({.channel = channel_,
                           .type = kind.wire.type,
                           .slave = slave,
                           .start_ref = start,
                           .bits = bits,
                           .registers = registers});
  }

 private:
  ModbusMainProtocol& protocol_;
  int32_t protocol_kind_ = 0;
  std::string name_;
  Channel channel_;
};

// Reads the values of the request into `values`; a transfer result (0 success).
int ReadValues(TestChannel& channel, const TestReadRequest& r, int16_t start,
               std::vector<double>& values) {
  // Each buffer is sized from the values vector. Floats take two registers each, so 3 floats read
  // 6 registers, and value 1 is built from registers 2 and 3.
  const std::size_t count = values.size();
  const FunctionKindInfo* kind = FindFunctionKind(r.Function);
  // Kinds the test does not read show zeros.
  if (kind == nullptr || !kind->test_read) return TransferSuccess;
  switch (kind->value_kind) {
    case ValueKind::kBits: {
      std::vector<int32_t> bits(count);
      const int result = channel.Read(*kind, r.Slave, start, bits, {});
      // Any nonzero bit shows as 1.
      for (std::size_t i = 0; i < count; ++i) values[i] = bits[i] != 0 ? 1.0 : 0.0;
      return result;
    }
    case ValueKind::kFloats: {
      std::vector<uint16_t> registers(2 * count);
      const int result = channel.Read(*kind, r.Slave, start, {}, registers);
      for (std::size_t i = 0; i < count; ++i) {
        const uint16_t first = registers[2 * i];
        const uint16_t second = registers[2 * i + 1];
        // The four bytes go in high-then-low order for the first register, then the second;
        // DecodeFloat arranges them by the float type.
        values[i] = DecodeFloat(
            r.FloatType, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF),
            static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second & 0xFF));
      }
      return result;
    }
    default: {
      std::vector<uint16_t> registers(count);
      const int result = channel.Read(*kind, r.Slave, start, {}, registers);
      for (std::size_t i = 0; i < count; ++i) values[i] = registers[i];
      return result;
    }
  }
}

}  // namespace

// at() throws std::out_of_range for a row past the table. For serial protocols the address text is
// the slave number, 0 when it is not decimal. For TCP it is the host's dotted address, and the
// slave comes from SlaveID. CommandCount counts only rows in use, for the table-full check.
TestReadRequest TestReadRequestForRow(const MODBUSConf& conf, std::size_t row, bool rt2) {
  TestReadRequest r;
  r.Protocol = rt2 ? 1 : conf.Protocol;
  r.NetworkPort = rt2 ? kDefaultNetworkPort : conf.NetworkPort;
  r.ComPort = conf.ComPort;
  r.BaudIndex = conf.BaudIndex;
  r.DataBitsIndex = conf.DataBitsIndex;
  r.StopBitsIndex = conf.StopBitsIndex;
  r.ParityIndex = conf.ParityIndex;
  const MOD_COMMAND& c = conf.Commands.at(row);
  if (r.Protocol != 0) {
    r.Slave = TextScanner(c.Address).Decimal().value_or(0);
  } else {
    r.IpAddress = ParseDottedAddress(c.Address).value_or(0);
    r.Slave = c.SlaveID;
  }
  r.Function = c.Function;
  r.Register = c.Register;
  r.Count = c.Count;
  r.FloatType = c.FloatType;
  r.CommandCount = static_cast<std::size_t>(
      std::count_if(conf.Commands.begin(), conf.Commands.end(),
                    [](const MOD_COMMAND& command) { return command.InUse(); }));
  return r;
}

std::string CTestDlg::Caption() const {
  return "Modbus Configuration Program - " + caption_text;
}

bool CTestDlg::ShowsFloats() const {
  const FunctionKindInfo* info = FindFunctionKind(kind);
  return info != nullptr && info->value_kind == ValueKind::kFloats;
}

// start is signed, so a start past 32767 prints negative. Floats step by two: start 100 gives 106
// for i = 3.
std::string CTestDlg::RegisterText(int i) const {
  const int step = ShowsFloats() ? 2 : 1;
  return std::to_string(start + step * i);
}

std::string CTestDlg::ValueText(int i) const {
  return Printf(ShowsFloats() ? "%0.4f" : "%0.0f", values.at(static_cast<std::size_t>(i)));
}

// Ten rows per pair, rounded up: 10 values give 1 pair, 11 give 2, 25 give 3. No values still
// gives 1.
int CTestDlg::Pairs() const {
  return count <= kRowsPerPair ? 1 : (count - 1) / kRowsPerPair + 1;
}

// With a list 400 wide, up to 10 values give 400 / 2 - 5 = 195. 25 values give 3 pairs, so 400 / 6
// - 1 = 65.
int CTestDlg::ColumnWidth(int list_width) const {
  if (count <= kRowsPerPair) return list_width / 2 - 5;
  return list_width / (2 * Pairs()) - 1;
}

// Left edges, tops and bottoms are kept. A list from 10 to 210 gets its right edge at 10 + 400 +
// 20 = 430. An 80-wide Close then spans 350 to 430.
ReadResultGeometry WidenReadResult(const ReadResultGeometry& g) {
  ReadResultGeometry wide = g;
  wide.dialog_width = 2 * g.dialog_width;
  const int list_width = g.list.right - g.list.left;
  wide.list.right = g.list.left + 2 * list_width + 20;
  const int close_width = g.close.right - g.close.left;
  wide.close.right = wide.list.right;
  wide.close.left = wide.list.right - close_width;
  return wide;
}

// The checks run in order, and only the first failure's message is returned.
std::optional<std::string> CheckTestRead(const TestReadRequest& r) {
  if (r.CommandCount >= kMaxCommands) return "Unable to add function MAX=1000";
  if (r.Count < 1) return "Count must be 1 or greater";
  if (r.Register.size() > kMaxRegisterText || !StartReference(r.Register)) {
    return "Invalid register value";
  }
  return std::nullopt;
}

TestReadOutcome PerformTestRead(ModbusMainProtocol& protocol, const TestReadRequest& r) {
  TestReadOutcome outcome;
  CTestDlg& dlg = outcome.result;
  // The 0 is never used when CheckTestRead has passed the request first.
  const int16_t start = StartReference(r.Register).value_or(0);
  dlg.kind = r.Function;
  dlg.start = start;
  dlg.caption_text = "Read " + std::to_string(r.Count) + " Registers starting from " + r.Register;
  // Starting as a failure makes a count above kMaxValues, which is never read, report as an
  // unreadable register.
  int result = TransferFailed;
  std::string name;
  {
    TestChannel channel(protocol, r);
    name = channel.name();
    if (!channel.open()) {
      outcome.message = "Unable to connect to " + name;
      return outcome;
    }
    // No device answers more values than the dialog holds; such a count fails as a read.
    if (r.Count <= CTestDlg::kMaxValues) {
      // kMaxValues is 10000, so a count that passed the test fits in int16_t.
      dlg.count = static_cast<int16_t>(r.Count);
      dlg.values.assign(static_cast<std::size_t>(r.Count), 0.0);
      result = ReadValues(channel, r, start, dlg.values);
    }
  }
  // On failure the message is set while the dialog data keeps whatever was read. Callers tell
  // failure by the message being present.
  if (result != TransferSuccess) {
    outcome.message =
        "Unable to read register(s)!\n\n- Check you've set the correct device address.\n- Check "
        "the device is connected to " +
        name;
  }
  return outcome;
}
