/*
 * Reads a legacy text configuration through ReadLegacyText, which hands each command line to a
 * callback and gathers the setting lines. The callback fills the runtime table in file order.
 * Afterwards the settings are copied and the reason reading stopped decides the result.
 */
#include "driver/legacy_reader.h"

#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "driver/messages.h"

namespace driver {
namespace {

void TakeDriverSettings(const LegacySettingLines& lines, DriverSettings& settings) {
  if (lines.comm) {
    settings.ComPort = lines.comm->com_port;
    settings.BaudIndex = *LegacyBaudIndex(lines.comm->baud_rate);
    settings.DataBits = lines.comm->data_bits;
    settings.ParityIndex = *LegacyParityIndex(lines.comm->parity);
    settings.StopBits = lines.comm->stop_bits;
  }
  // A line the file lacks leaves the setting as the caller had it.
  settings.ScanPeriodPoint = lines.scan_period_point.value_or(settings.ScanPeriodPoint);
  settings.FailPoint = lines.fail_point.value_or(settings.FailPoint);
  settings.ScanInterval = lines.scan_interval.value_or(settings.ScanInterval);
  // The end-of-scan signal is on unless an N line turns it off.
  settings.SignalEOS = !lines.no_end_of_scan;
}

}  // namespace

bool ReadLegacyDriverFile(const std::string& path, DriverSettings& settings,
                          RuntimeCommandTable& commands, Notices& notices) {
  using Cause = LegacyReadStop::Cause;
  std::size_t next_entry = 0;
  bool table_full_reported = false;
  LegacySettingLines lines;
  const LegacyReadStop stop =
      ReadLegacyText(path, lines, [&](const LegacyCommandLine& command, uint32_t line_number) {
        // Once the table is full, the callback still returns true, so reading goes on to the end.
        // Only the first command without a place is reported. For example, the 1001st command's
        // line is named once.
        if (next_entry == commands.size()) {
          // The table holds 1000 entries; further commands have no place.
          if (!table_full_reported) {
            notices.push_back(
                FormatText("Modbus: Command at line %u and later ones skipped: "
                           "more than %d commands",
                           line_number, kRuntimeEntries));
            table_full_reported = true;
          }
          return true;
        }
        RuntimeCommand& entry = commands[next_entry++];
        // A legacy line gives only slave, code, register, count and point. The address is the
        // slave number as text, and fail point, float type and slave ID take fixed values.
        entry.Address = std::to_string(command.slave);
        entry.Code = static_cast<uint16_t>(command.code);
        entry.StartRegister = LegacyRegisterValue(command.register_text);
        entry.Count = RuntimeCount(command.count, FindDriverCode(command.code));
        entry.DatabasePoint = static_cast<uint16_t>(command.point);
        entry.FailPoint = 0;
        entry.FloatType = 0;
        entry.SlaveID = 1;
        return true;
      });
  // This runs before the stop cause is judged, so settings read before a failing line are kept
  // even when false is returned.
  TakeDriverSettings(lines, settings);
  switch (stop.cause) {
    case Cause::None:
      return true;
    case Cause::CannotOpen:
      return false;  // without a message
    case Cause::ReadFailed:
      ShowMessageBox(
          FormatText("Modbus: Cannot read %s after line %u", path.c_str(), stop.line_number));
      return false;
    case Cause::BadCommParams:
      ShowMessageBox("Modbus: Bad Communications paramters");
      return false;
    case Cause::BadCommValue:
      ShowMessageBox("Modbus: " + LegacyCommFaultText(stop.fault));
      return false;
    case Cause::BadBlock:
      ShowMessageBox(FormatText("Modbus: Bad block at line %u [%s]", stop.line_number,
                                LegacyLineForMessage(stop.line).c_str()));
      return false;
    case Cause::CommandRefused:
      break;  // the driver takes every command line
  }
  // Reached for CommandRefused, which ends as a failure without a message.
  return false;
}

}  // namespace driver
