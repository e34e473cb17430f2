/*
 * Drives the dialog under test through its in-memory view and reads back what it records. Each
 * helper first sets the view's state (checks, texts, list choices, grid row, queued file name) and
 * only then calls the dialog's handler, which reads that state. Configurations are written with
 * the record's own Save, and change lines are read through the operators' tool.
 */
#include "tests/confprog/confprog_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace confprog_test {
namespace {

// Set before any test touches the database: the client library opens it once per process.
const test_support::TestEnvironment process_environment;

}  // namespace

std::vector<std::string> ChangeLinesInDatabase(const std::string& prefix) {
  std::vector<std::string> lines;
  // Reading never creates the database: where nothing has written one, there are no lines.
  if (!std::filesystem::exists(std::getenv("VOMREL_DB"))) return lines;
  const auto result = test_support::Vomrel({"--json", "changes"});
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  // The tool prints a JSON array; only the "text" of each entry is kept, in the order given, when
  // it starts with the prefix.
  for (const auto& line : nlohmann::json::parse(result.output)) {
    const std::string text = line["text"];
    if (text.starts_with(prefix)) lines.push_back(text);
  }
  return lines;
}

void WriteConfiguration(const std::string& path, int32_t protocol,
                        const std::vector<MOD_COMMAND>& commands) {
  MODBUSConf conf = test_support::ConfigurationWith(protocol, commands);
  // Fixed port, baud, data bits and scan interval, so only the protocol and the rows differ
  // between files.
  conf.ComPort = 2;
  conf.BaudIndex = 4;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 1000;
  conf.Save(path);
}

void DialogTest::Protocol(int button) {
  // Clears the other two buttons so exactly one protocol is checked when the click is handled.
  for (int id : {ctl::kModbusTcp, ctl::kModbusRtu, ctl::kModbusAscii}) {
    view.SetChecked(id, id == button);
  }
  dlg.OnCommand(button);
}

void DialogTest::Add(const std::string& address, int function, const std::string& reg, int count,
                     int point) {
  // All five editor fields are set before ADD, since the handler reads them from the view.
  Type(ctl::kAddress, address);
  Choose(ctl::kFunction, function);
  Type(ctl::kRegister, reg);
  Type(ctl::kCount, std::to_string(count));
  Type(ctl::kPoint, std::to_string(point));
  dlg.OnCommand(ctl::kAdd);
}

void DialogTest::Click(int row) {
  view.GridSetRow(row);
  dlg.OnGridClick();
}

void DialogTest::OpenFile(const std::string& path) {
  // The file name is queued first because Open takes its path from the view's file prompt.
  view.QueueFile(path);
  dlg.OnCommand(cmd::kOpen);
}

void DialogTest::SaveAs(const std::string& path) {
  view.QueueFile(path);
  dlg.OnCommand(cmd::kSaveAs);
}

std::vector<std::string> DialogTest::Messages() const {
  std::vector<std::string> texts;
  for (const auto& m : view.messages()) texts.push_back(m.text);
  return texts;
}

}  // namespace confprog_test
