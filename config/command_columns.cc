#include "config/command_columns.h"

#include <array>

#include "config/function_kind.h"

namespace {

using Reader = ColumnReader;

template <int32_t MOD_COMMAND::*field>
std::optional<std::string> Number(const MOD_COMMAND& c, Reader) {
  return std::to_string(c.*field);
}

std::optional<std::string> Address(const MOD_COMMAND& c, Reader) {
  return c.Address;
}

// The grid shows the editor's name, and a kind without one leaves the cell before it; the
// export and rtconf the change log's, where the export leaves a kind without one empty.
std::optional<std::string> Function(const MOD_COMMAND& c, Reader reader) {
  if (reader == Reader::kListing) return ListedFunctionName(c.Function);
  const FunctionKindInfo* kind = FindFunctionKind(c.Function);
  if (kind == nullptr) return reader == Reader::kGrid ? std::nullopt : std::optional(std::string());
  return std::string(reader == Reader::kGrid ? kind->editor_name : kind->log_name);
}

// The grid shows the number a hexadecimal register names beside it.
std::optional<std::string> Register(const MOD_COMMAND& c, Reader reader) {
  if (reader != Reader::kGrid || c.RegisterIsHex == 0) return c.Register;
  return c.Register + "(" + std::to_string(RegisterNumber(c.Register, 1)) + ")";
}

// The export writes the code, the others its name.
std::optional<std::string> FloatType(const MOD_COMMAND& c, Reader reader) {
  if (reader == Reader::kExport) return std::to_string(c.FloatType);
  return FloatTypeText(c);
}

std::string WidestFunctionName() {
  std::string widest;
  for (int k = 0; k < kFunctionKindCount; ++k) {
    const std::string_view name = FindFunctionKind(k)->editor_name;
    if (name.size() > widest.size()) widest = name;
  }
  return widest;
}

std::string WidestNumber() {
  return "65535";
}

// In the grid's order. Where a column has no width or alignment of its own in one
// protocol family's grid, that grid keeps what the column had.
constexpr CommandColumn kColumns[] = {
    {.tcp_heading = "IP Address",
     .serial_heading = "Address",
     .tcp_grid = {.twips = 1500},
     .serial_grid = {.twips = 1500},
     .grid_sample = [] { return std::string("255.255.255.255"); },
     .listing_heading = "Address",
     .listing_width = 15,
     .text = Address},
    {.tcp_heading = "Slave ID",
     .tcp_grid = {.twips = 700, .alignment = kAlignRightCenter},
     .grid_sample = [] { return std::string("255"); },
     .export_blank = true,
     .listing_heading = "Slave",
     .listing_width = 5,
     .text = Number<&MOD_COMMAND::SlaveID>},
    // The function column grows with the IP address control, which sits left of it.
    {.tcp_heading = "Function",
     .serial_heading = "Function",
     .tcp_grid = {.twips = 0, .twips_per_function_right = 32, .alignment = kAlignLeftTop},
     .serial_grid = {.twips = 0, .twips_per_function_right = 33, .alignment = kAlignLeftTop},
     .grid_sample = WidestFunctionName,
     .listing_heading = "Function",
     .listing_width = 42,
     .text = Function},
    {.tcp_heading = "Register",
     .serial_heading = "Register",
     .tcp_grid = {.twips = 900, .alignment = kAlignRightCenter},
     .serial_grid = {.twips = 900, .alignment = kAlignRightCenter},
     .grid_sample = [] { return std::string("FFFFH(65535)"); },
     .listing_heading = "Register",
     .listing_width = 8,
     .text = Register},
    {.listing_heading = "Hex", .listing_width = 3, .text = Number<&MOD_COMMAND::RegisterIsHex>},
    {.tcp_heading = "Count",
     .serial_heading = "Count",
     .tcp_grid = {.twips = 900, .alignment = kAlignRightCenter},
     .serial_grid = {.alignment = kAlignRightCenter},
     .grid_sample = WidestNumber,
     .export_blank = true,
     .listing_heading = "Count",
     .listing_width = 6,
     .text = Number<&MOD_COMMAND::Count>},
    {.tcp_heading = "Database Point",
     .serial_heading = "Database Point",
     .tcp_grid = {.twips = 1300},
     .serial_grid = {.twips = 1300, .alignment = kAlignRightCenter},
     .grid_sample = WidestNumber,
     .export_blank = true,
     .listing_heading = "Point",
     .listing_width = 8,
     .text = Number<&MOD_COMMAND::DatabasePoint>},
    {.tcp_heading = "Fail Point",
     .serial_heading = "Fail Point",
     .tcp_grid = {.twips = 900, .alignment = kAlignLeftTop},
     .serial_grid = {.twips = 900, .alignment = kAlignLeftTop},
     .grid_sample = WidestNumber,
     .export_blank = true,
     .listing_heading = "FailPoint",
     .listing_width = 9,
     .text = Number<&MOD_COMMAND::FailPoint>},
    // An RT2 file holds no float type.
    {.tcp_heading = "Float Type",
     .serial_heading = "Float Type",
     .tcp_grid = {.twips = 900},
     .serial_grid = {.twips = 900},
     .rt2_grid = false,
     .grid_sample = [] { return std::string("CDBA"); },
     .export_blank = true,
     .listing_heading = "Float",
     .text = FloatType},
};

// The export text's order, by position in kColumns: the float type comes before the fail
// point, and the slave ID last, after the columns the serial protocols share.
constexpr std::array<std::size_t, 8> kExportOrder = {0, 2, 3, 5, 6, 8, 7, 1};

}  // namespace

std::span<const CommandColumn> CommandColumns() {
  return kColumns;
}

std::vector<const CommandColumn*> GridColumns(bool serial, bool rt2) {
  std::vector<const CommandColumn*> columns;
  for (const CommandColumn& c : kColumns) {
    if (c.Heading(serial) != nullptr && (c.rt2_grid || !rt2)) columns.push_back(&c);
  }
  return columns;
}

std::vector<const CommandColumn*> ExportColumns(bool serial) {
  std::vector<const CommandColumn*> columns;
  for (std::size_t i : kExportOrder) {
    if (kColumns[i].Heading(serial) != nullptr) columns.push_back(&kColumns[i]);
  }
  return columns;
}

std::string ExportColumnHeadings(bool serial) {
  std::string line;
  bool first = true;
  for (const CommandColumn* c : ExportColumns(serial)) {
    if (!first) line += c->export_blank ? ", " : ",";
    line += c->Heading(serial);
    first = false;
  }
  return line + "\n";
}

std::string FloatTypeText(const MOD_COMMAND& command) {
  if (!HasFloatType(command.Function)) return "N/A";
  if (command.FloatType >= 0 && command.FloatType < kFloatTypeCount) {
    return std::string(kFloatTypeNames[static_cast<std::size_t>(command.FloatType)]);
  }
  return std::to_string(command.FloatType);
}

std::string ListedFunctionName(int32_t kind) {
  const FunctionKindInfo* info = FindFunctionKind(kind);
  return info ? std::string(info->log_name) : "[" + std::to_string(kind) + "]";
}
