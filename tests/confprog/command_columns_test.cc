// The column table against its three readers: the grid of the window, the export text the
// window writes and the table `rtconf show` prints, all on the same saved file.
#include "config/command_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/export_text.h"
#include "tests/confprog/confprog_test_support.h"

namespace confprog_test {
namespace {

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + separator.size();
  }
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// rtconf's table cut where its heading line puts each heading: heading -> cell per row.
struct Listing {
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
};

Listing ReadListing(const std::string& output) {
  const std::vector<std::string> lines = Split(output, "\n");
  const auto heading_line = std::find_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Row ", 0) == 0; });
  EXPECT_NE(heading_line, lines.end()) << output;
  Listing listing;
  if (heading_line == lines.end()) return listing;
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p < heading_line->size();) {
    const std::size_t end = std::min(heading_line->find(' ', p), heading_line->size());
    starts.push_back(p);
    listing.headings.push_back(heading_line->substr(p, end - p));
    p = heading_line->find_first_not_of(' ', end);
  }
  for (auto line = heading_line + 1;
       line != lines.end() && line->find(" rows in use") == std::string::npos; ++line) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : std::string::npos;
      cells.push_back(
          Trimmed(line->substr(starts[i], end == std::string::npos ? end : end - starts[i])));
    }
    listing.rows.push_back(cells);
  }
  return listing;
}

int IndexOf(const std::vector<std::string>& items, const std::string& item) {
  const auto it = std::find(items.begin(), items.end(), item);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

struct Case {
  const char* name;
  int32_t protocol;
  const char* file;  // the RT2 grid leaves out what an RT2 file cannot hold
};

class ColumnsAgree : public DialogTest, public testing::WithParamInterface<Case> {};

// Every column of the table stands in the grid, the export and rtconf's table under its
// heading, in the table's order where the reader keeps it, with the cell text the table
// makes for it; and no reader shows a column the table does not have.
TEST_P(ColumnsAgree, GridExportAndRtconfShowEachColumnAsTheTableSays) {
  const bool serial = GetParam().protocol != 0;
  const bool rt2 = std::string(GetParam().file).ends_with(".rt2");
  const std::string address = serial ? "17" : "10.1.2.3";
  std::vector<MOD_COMMAND> commands = {
      Command(address, 9, 7, 4, 120, "1AH", 1, 1),
      Command(address, 8, 2, 3, 300, "40", 0, 0),
  };
  commands[0].FailPoint = 55;
  commands[1].FailPoint = 66;
  const std::string path = File(GetParam().file);
  WriteConfiguration(path, GetParam().protocol, commands);
  OpenFile(path);
  if (rt2) {
    // An RT2 file keeps neither slave IDs nor float types: the rows are what it gave back.
    MODBUSConf saved;
    saved.Load(path);
    commands.assign(saved.Commands.begin(), saved.Commands.begin() + 2);
  }
  dlg.OnCommand(cmd::kExport);
  ASSERT_EQ(Messages(), std::vector<std::string>{});
  const std::vector<std::string> export_lines =
      Split(test_support::ReadFile(ExportFilePath(path)), "\r\n");
  // Four lines about the file, "Global Settings", the settings' names and values, then the
  // rows' headings.
  ASSERT_GE(export_lines.size(), 10u);
  const auto export_headings = export_lines.begin() + 7;
  std::vector<std::string> export_columns = Split(*export_headings, ",");
  for (std::string& heading : export_columns) heading = Trimmed(heading);

  const test_support::RunResult shown = test_support::Run({RTCONF_PATH, "show", path});
  ASSERT_EQ(shown.exit_code, 0) << shown.errors;
  const Listing listing = ReadListing(shown.output);
  ASSERT_EQ(listing.rows.size(), 2u) << shown.output;

  std::vector<std::string> grid_headings;
  for (int c = 1; c < view.cols(); ++c) grid_headings.push_back(view.cell(0, c));

  int grid_seen = 0;
  int export_seen = 0;
  int last_grid = 0;
  int last_listed = 0;
  for (const CommandColumn& column : CommandColumns()) {
    const char* heading = column.Heading(serial);
    const bool in_grid = heading != nullptr && (column.rt2_grid || !rt2);
    const int grid_col = heading ? IndexOf(grid_headings, heading) : -1;
    const int export_col = heading ? IndexOf(export_columns, heading) : -1;
    const int listed_col = IndexOf(listing.headings, column.listing_heading);
    SCOPED_TRACE(column.listing_heading);
    EXPECT_EQ(grid_col >= 0, in_grid);
    EXPECT_EQ(export_col >= 0, heading != nullptr);
    ASSERT_GT(listed_col, last_listed) << shown.output;  // rtconf keeps the table's order
    last_listed = listed_col;
    if (grid_col >= 0) {
      EXPECT_GT(grid_col + 1, last_grid);  // so does the grid
      last_grid = grid_col + 1;
      ++grid_seen;
    }
    if (export_col >= 0) ++export_seen;
    for (std::size_t r = 0; r < commands.size(); ++r) {
      const MOD_COMMAND& command = commands[r];
      SCOPED_TRACE("row " + std::to_string(r));
      if (grid_col >= 0) {
        EXPECT_EQ(view.cell(static_cast<int>(r) + 1, grid_col + 1),
                  column.text(command, ColumnReader::kGrid));
      }
      if (export_col >= 0) {
        const std::vector<std::string> cells =
            Split(*(export_headings + 1 + static_cast<std::ptrdiff_t>(r)), ",");
        ASSERT_EQ(cells.size(), export_columns.size());
        EXPECT_EQ(cells[static_cast<std::size_t>(export_col)],
                  column.Cell(command, ColumnReader::kExport));
      }
      EXPECT_EQ(listing.rows[r][static_cast<std::size_t>(listed_col)],
                Trimmed(column.Cell(command, ColumnReader::kListing)));
    }
  }
  EXPECT_EQ(grid_seen, static_cast<int>(grid_headings.size()));
  EXPECT_EQ(export_seen, static_cast<int>(export_columns.size()));
  EXPECT_EQ(static_cast<int>(CommandColumns().size()) + 1,
            static_cast<int>(listing.headings.size()));  // and the row number
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, ColumnsAgree,
    testing::Values(Case{"ModbusTcp", 0, "tcp.rt3"}, Case{"ModbusRtu", 1, "rtu.rt3"},
                    Case{"ModbusAscii", 2, "ascii.rt3"}, Case{"Rt2", 1, "old.rt2"}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// The float type cell of the grid and of rtconf's table, for each kind of value.
TEST(FloatTypeText, NameNotApplicableOrCode) {
  const struct {
    int32_t function;
    int32_t float_type;
    const char* text;
  } cases[] = {
      {7, 0, "ABCD"}, {7, 7, "CDBA"}, {7, 9, "9"}, {7, -1, "-1"}, {2, 1, "N/A"}, {99, 1, "N/A"},
  };
  for (const auto& c : cases) {
    MOD_COMMAND command;
    command.Function = c.function;
    command.FloatType = c.float_type;
    EXPECT_EQ(FloatTypeText(command), c.text) << c.function << " " << c.float_type;
  }
}

}  // namespace
}  // namespace confprog_test
