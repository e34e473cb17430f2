// rtconf test: the window's test read of one row, without the window.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "config/command_columns.h"
#include "config/function_kind.h"
#include "config/virtual_com_lookup.h"
#include "confprog/test_read.h"
#include "protocol/modbus_main_protocol.h"
#include "rtconf/rtconf.h"

namespace rtconf {
namespace {

// The registers behind value i as the device sent them, in hexadecimal: one register, or
// for a float the two in wire order, found by putting the float's bytes back where the
// row's byte order took them from.
std::string WireHex(const CTestDlg& result, int32_t float_type, int i) {
  char text[16];
  const double value = result.values[static_cast<std::size_t>(i)];
  if (!result.ShowsFloats()) {
    std::snprintf(text, sizeof text, "%04X",
                  static_cast<unsigned>(static_cast<int64_t>(value)) & 0xFFFFu);
    return text;
  }
  // Decoding wire bytes 1 to 4 shows which wire byte each of the float's bytes came from.
  const auto probe = std::bit_cast<uint32_t>(DecodeFloat(float_type, 1, 2, 3, 4));
  const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  std::array<unsigned, 4> wire{};
  for (int byte = 0; byte < 4; ++byte) {
    const int shift = 24 - 8 * byte;
    const unsigned from = (probe >> shift) & 0xFFu;
    if (from >= 1 && from <= 4) wire[from - 1] = (bits >> shift) & 0xFFu;
  }
  std::snprintf(text, sizeof text, "%02X%02X %02X%02X", wire[0], wire[1], wire[2], wire[3]);
  return text;
}

// The Read Result dialog's list in list order: a heading, then one line per value with
// its register and value cells (and with `hex` the registers behind it); or a JSON array
// of {"register", "value"} (and "hex").
void PrintReadResult(const CTestDlg& result, int32_t float_type, bool json, bool hex,
                     std::ostream& out) {
  if (json) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (int i = 0; i < result.count; ++i) {
      // The value as the dialog rounds it; a float that is not a number has no JSON number.
      const double shown = std::strtod(result.ValueText(i).c_str(), nullptr);
      nlohmann::ordered_json value = nullptr;
      if (!result.ShowsFloats()) {
        value = static_cast<int64_t>(shown);
      } else if (std::isfinite(shown)) {
        value = shown;
      }
      values.push_back({{"register", std::stoi(result.RegisterText(i))}, {"value", value}});
      if (hex) values.back()["hex"] = WireHex(result, float_type, i);
    }
    out << values.dump() << "\n";
    return;
  }
  const auto print = [&out, hex](std::string cell, std::string value, const std::string& wire) {
    cell.resize(std::max<std::size_t>(cell.size(), 9), ' ');
    if (hex) value.resize(std::max<std::size_t>(value.size(), 15), ' ');
    out << cell << " " << value << (hex ? " " + wire : std::string()) << "\n";
  };
  out << result.caption_text << "\n";
  print("Register", "Value", "Hex");
  for (int i = 0; i < result.count; ++i) {
    print(result.RegisterText(i), result.ValueText(i), hex ? WireHex(result, float_type, i) : "");
  }
}

// Row `row` of the file tried as the window's TEST button tries it once the file is open
// and the row is clicked in the grid: the same checks, transfer, float decoding and texts.
int TestRead(const std::string& path, int row, bool json, bool hex) {
  const MODBUSConf conf = LoadWhole(path, false);
  const int last = static_cast<int>(conf.Commands.size()) - 1;
  if (row < 0 || row > last) {
    throw UsageFailure(Shown(path) + ": row " + std::to_string(row) +
                       " is out of range: rows are numbered 0 to " + std::to_string(last));
  }
  if (!conf.Commands[static_cast<std::size_t>(row)].InUse()) {
    throw UsageFailure(Shown(path) + ": row " + std::to_string(row) +
                       " is empty (no database point); `rtconf show` lists the rows in use");
  }
  const TestReadRequest request =
      TestReadRequestForRow(conf, static_cast<std::size_t>(row), PathSelectsRt2(path));
  const auto fail = [&](const std::string& message) {
    return Failure(Shown(path) + ": row " + std::to_string(row) + ": " + message);
  };
  // The window's test shows zeros for a kind it does not read; nothing is sent for it.
  const FunctionKindInfo* kind = FindFunctionKind(request.Function);
  if (kind == nullptr || !kind->test_read) {
    std::string reads;
    for (int k = 0; k < kFunctionKindCount; ++k) {
      if (FindFunctionKind(k)->test_read) reads += (reads.empty() ? "" : ", ") + std::to_string(k);
    }
    throw fail(ListedFunctionName(request.Function) + " is not a read: the test reads Function " +
               reads + " only");
  }
  if (const auto message = CheckTestRead(request)) throw fail(*message);
  // The virtual COM map's failures are the engineer's to read here, not the operators'.
  ModbusMainProtocol protocol({.FindVirtualCom = VirtualComLookupFor([](const std::string& text) {
                                 std::cerr << "rtconf: " << text << "\n";
                               }),
                               .Pause = {}});
  const TestReadOutcome outcome = PerformTestRead(protocol, request);
  if (outcome.message) throw fail(*outcome.message);
  PrintReadResult(outcome.result, request.FloatType, json, hex, std::cout);
  return 0;
}

}  // namespace

void AddTestCommand(CLI::App& app, Arguments& args) {
  auto* test = app.add_subcommand(
      "test",
      "Read what one row's command reads, as the window's TEST button does with the file open "
      "and the row clicked, and print the values as the Read Result dialog shows them; exit 1 "
      "with the window's message when the read fails");
  test->add_option("FILE", args.path, "Configuration file (.rt3, .rt2, .rtu, .json, - for stdin)")
      ->required();
  test->add_option("ROW", args.row,
                   "Row of the file, counted from 0 as `rtconf show` and `rtconf json` number "
                   "rows (the window's grid numbers its lines from 1: a file the window saved "
                   "has grid line N in row N-1)")
      ->required();
  test->add_flag("--json", args.json_output, "Print a JSON array of {\"register\", \"value\"}");
  test->add_flag("--hex", args.hex,
                 "Add the registers behind each value in hexadecimal, in wire order (for a "
                 "float the two registers before its byte order is applied)");
  test->callback([&args] {
    args.action = [&args] { return TestRead(args.path, args.row, args.json_output, args.hex); };
  });
}

}  // namespace rtconf
