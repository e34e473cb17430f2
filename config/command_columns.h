// The columns of a command row as the configuration program's grid, the export text and
// rtconf's table show them. One entry per column holds what each of them needs, so that a
// column is added in one place; each walks the entries in its own order.
#ifndef CONFIG_COMMAND_COLUMNS_H_
#define CONFIG_COMMAND_COLUMNS_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/modbus_conf.h"

// Grid column alignment codes of the grid control.
inline constexpr int kAlignLeftTop = 0;
inline constexpr int kAlignRightCenter = 7;

// How a column is set up in the grid of one protocol family.
struct GridPlacement {
  // Least width in twips: `twips` plus `twips_per_function_right` times the right edge of
  // the IP address control in window client pixels; -1 keeps the width the column had.
  int twips = -1;
  int twips_per_function_right = 0;
  int alignment = -1;  // kAlignLeftTop, kAlignRightCenter; -1 keeps the alignment
};

// Who writes a cell: each shows some columns in a form of its own.
enum class ColumnReader { kGrid, kExport, kListing };

struct CommandColumn {
  // The heading in the grid and in the export text for Modbus TCP and for the serial
  // protocols; nullptr where that protocol's grid and export have no such column.
  const char* tcp_heading = nullptr;
  const char* serial_heading = nullptr;
  GridPlacement tcp_grid = {};
  GridPlacement serial_grid = {};
  bool rt2_grid = true;  // the grid of an RT2 file shows it
  // A text as wide as the column's grid cells commonly get, which the window makes room for.
  std::string (*grid_sample)() = nullptr;
  bool export_blank = false;  // the export writes a blank between the comma and the heading
  const char* listing_heading = nullptr;  // rtconf's table
  int listing_width = 0;                  // least width there; 0: the text as it is
  // The cell of `reader`. Empty only for the grid: the cell shows the text of the cell
  // before it, as the grid control keeps one text from cell to cell.
  std::optional<std::string> (*text)(const MOD_COMMAND& command, ColumnReader reader) = nullptr;

  // The grid's and the export's heading for the protocol family; nullptr when it has none.
  const char* Heading(bool serial) const { return serial ? serial_heading : tcp_heading; }
  const GridPlacement& Grid(bool serial) const { return serial ? serial_grid : tcp_grid; }
  // The export's and rtconf's cell, which always have a text.
  std::string Cell(const MOD_COMMAND& command, ColumnReader reader) const {
    return text(command, reader).value_or(std::string());
  }
};

// Every column, in the grid's order, which rtconf's table keeps.
std::span<const CommandColumn> CommandColumns();

// The columns the grid shows after the row numbers, left to right.
std::vector<const CommandColumn*> GridColumns(bool serial, bool rt2);

// The columns of the export text, in its order.
std::vector<const CommandColumn*> ExportColumns(bool serial);

// The export text's heading line of the rows, with its line end ('\n').
std::string ExportColumnHeadings(bool serial);

// The float type cell of the grid and of rtconf's table: the byte order's name, "N/A" for
// a kind that reads no floats, or the number of a code that names no byte order.
std::string FloatTypeText(const MOD_COMMAND& command);

// The function kind in rtconf's table and messages: the change log's name, or the number
// in brackets for a kind that has none.
std::string ListedFunctionName(int32_t kind);

#endif  // CONFIG_COMMAND_COLUMNS_H_
