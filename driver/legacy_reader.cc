#include "driver/legacy_reader.h"

#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "driver/messages.h"

namespace driver {
namespace {

bool TakeCommParams(std::string_view line, DriverSettings& settings) {
  const std::optional<LegacyCommParams> params = ParseLegacyCommParams(line);
  if (!params) {
    ShowMessageBox("Modbus: Bad Communications paramters");
    return false;
  }
  const LegacyCommFault fault = CheckLegacyCommParams(*params);
  if (fault != LegacyCommFault::None) {
    ShowMessageBox("Modbus: " + LegacyCommFaultText(fault));
    return false;
  }
  settings.ComPort = params->com_port;
  settings.BaudIndex = *LegacyBaudIndex(params->baud_rate);
  settings.DataBits = params->data_bits;
  settings.ParityIndex = *LegacyParityIndex(params->parity);
  settings.StopBits = params->stop_bits;
  return true;
}

}  // namespace

bool ReadLegacyDriverFile(const std::string& path, DriverSettings& settings,
                          RuntimeCommandTable& commands, Notices& notices) {
  std::optional<LegacyLineReader> reader = LegacyLineReader::Open(path);
  if (!reader) return false;
  // The end-of-scan signal is on unless an N line turns it off.
  settings.SignalEOS = true;
  std::size_t next_entry = 0;
  bool table_full_reported = false;
  while (std::optional<std::string> line = reader->Next()) {
    switch (ClassifyLegacyLine(*line)) {
      case LegacyLineKind::Comment:
        break;
      case LegacyLineKind::CommParams:
        if (!TakeCommParams(*line, settings)) return false;
        break;
      case LegacyLineKind::ScanPeriodPoint:
        settings.ScanPeriodPoint = ParseLegacyNumber(*line).value_or(settings.ScanPeriodPoint);
        break;
      case LegacyLineKind::FailPoint:
        settings.FailPoint = ParseLegacyNumber(*line).value_or(settings.FailPoint);
        break;
      case LegacyLineKind::ScanInterval:
        settings.ScanInterval = ParseLegacyUnsignedNumber(*line).value_or(settings.ScanInterval);
        break;
      case LegacyLineKind::NoEndOfScan:
        settings.SignalEOS = false;
        break;
      case LegacyLineKind::Command: {
        const std::optional<LegacyCommandLine> command = ParseLegacyCommandLine(*line);
        if (!command) {
          ShowMessageBox(FormatText("Modbus: Bad block at line %u [%s]", reader->LineNumber(),
                                    LegacyLineForMessage(*line).c_str()));
          return false;
        }
        if (next_entry == commands.size()) {
          // The table holds 1000 entries; further commands have no place.
          if (!table_full_reported) {
            notices.push_back(
                FormatText("Modbus: Command at line %u and later ones skipped: "
                           "more than %d commands",
                           reader->LineNumber(), kRuntimeEntries));
            table_full_reported = true;
          }
          break;
        }
        RuntimeCommand& entry = commands[next_entry++];
        entry.Address = std::to_string(command->slave);
        entry.Code = static_cast<uint16_t>(command->code);
        entry.StartRegister = LegacyRegisterValue(command->register_text);
        entry.Count = RuntimeCount(command->count, FindDriverCode(command->code));
        entry.DatabasePoint = static_cast<uint16_t>(command->point);
        entry.FailPoint = 0;
        entry.FloatType = 0;
        entry.SlaveID = 1;
        break;
      }
    }
  }
  if (reader->ReadFailed()) {
    ShowMessageBox(
        FormatText("Modbus: Cannot read %s after line %u", path.c_str(), reader->LineNumber()));
    return false;
  }
  return true;
}

}  // namespace driver
