// The main window's command grid: row 0 is the horizontal header, column 0 the vertical
// header; cell (r, c) of the grid is item (r - 1, c - 1) of the table. Columns are as wide
// as their headings and texts need, and never narrower than the width the logic sets.
#include <QHeaderView>
#include <QScopedValueRollback>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableWidget>

#include "confprog/control_ids.h"
#include "confprog/qt_skerrin_window.h"

namespace {

constexpr int kTwipsPerInch = 1440;

Qt::Alignment GridAlignment(int code) {
  return code == kAlignRightCenter ? Qt::AlignRight | Qt::AlignVCenter
                                   : Qt::AlignLeft | Qt::AlignTop;
}

}  // namespace

int QtSkerrinWindow::GridTextWidth(const QString& text, bool heading) const {
  if (heading) {
    // As the header measures a section for its text: in bold, as a highlighted section
    // is drawn.
    const QHeaderView* header = grid_->horizontalHeader();
    QStyleOptionHeader option;
    option.initFrom(header);
    QFont bold = header->font();
    bold.setBold(true);
    option.fontMetrics = QFontMetrics(bold);
    option.text = text;
    option.section = 1;
    return header->style()
        ->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header)
        .width();
  }
  // A cell's text sits between the item view's text margins, beside the grid line.
  const int margin = grid_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid_) + 1;
  return grid_->fontMetrics().horizontalAdvance(text) + 2 * margin + 2;
}

int QtSkerrinWindow::GridColumnPixels(int col) const {
  return col == 0 ? grid_->verticalHeader()->minimumWidth() : grid_->columnWidth(col - 1);
}

void QtSkerrinWindow::SetGridColumnPixels(int col, int pixels) {
  if (col == 0) {
    grid_->verticalHeader()->setFixedWidth(pixels);
  } else if (col <= grid_->columnCount()) {
    grid_->setColumnWidth(col - 1, pixels);
  }
}

void QtSkerrinWindow::FitGridColumn(int col, const QString& text, bool heading) {
  const int needed = GridTextWidth(text, heading);
  if (needed > GridColumnPixels(col)) SetGridColumnPixels(col, needed);
}

int QtSkerrinWindow::TwipsToPixels(int twips) const {
  return twips * logicalDpiX() / kTwipsPerInch;
}

int QtSkerrinWindow::TcpGridWidth() const {
  // A row as wide as a TCP row commonly gets: the thousandth row number and each column's
  // sample text.
  int width = 2 * grid_->frameWidth() +
              grid_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid_);
  const int function_right = controls_.at(ctl::kIpAddress)->geometry().right() + 1;
  for (const GridColumn& c : GridColumnLayout(false, false, function_right)) {
    const QString sample =
        c.column ? QString::fromStdString(c.column->grid_sample()) : QString("1000");
    int column = std::max(TwipsToPixels(c.twips), GridTextWidth(sample, c.col == 0));
    if (c.heading) column = std::max(column, GridTextWidth(c.heading, true));
    width += column;
  }
  return width;
}

void QtSkerrinWindow::GridClear() {
  const QScopedValueRollback by_program(selecting_row_, true);
  // Clearing resets the table's model, which drops the selection; the current row stays.
  const int row = GridRow();
  grid_->clearContents();
  for (int c = 0; c < grid_->columnCount(); ++c) {
    grid_->setHorizontalHeaderItem(c, new QTableWidgetItem(QString()));
  }
  for (int r = 0; r < grid_->rowCount(); ++r) {
    grid_->setVerticalHeaderItem(r, new QTableWidgetItem(QString()));
  }
  // Each column narrows back to its least width; the new texts widen it again.
  for (const auto& [col, pixels] : min_widths_) SetGridColumnPixels(col, pixels);
  GridSetRow(row);
}

void QtSkerrinWindow::GridSetRows(int rows) {
  const QScopedValueRollback by_program(selecting_row_, true);
  // The current row stays where it was, or moves to the last row when the grid shrinks
  // below it, as in the grid control.
  const int row = GridRow();
  grid_->setRowCount(std::max(rows - 1, 0));
  GridSetRow(std::min(row, grid_->rowCount()));
}

void QtSkerrinWindow::GridSetCols(int cols) {
  const QScopedValueRollback by_program(selecting_row_, true);
  const int row = GridRow();
  grid_->setColumnCount(std::max(cols - 1, 0));
  GridSetRow(row);  // the selection spans the new columns too
}

void QtSkerrinWindow::GridSetHeading(int col, const std::string& text) {
  GridSetCell(0, col, text);
}

// The width in twips is the least width: a column is as wide as its heading and its
// texts need in the screen's font.
void QtSkerrinWindow::GridSetColWidth(int col, int twips) {
  const int pixels = TwipsToPixels(twips);
  min_widths_[col] = pixels;
  int width = pixels;
  if (col >= 1 && col <= grid_->columnCount()) {
    if (const QTableWidgetItem* heading = grid_->horizontalHeaderItem(col - 1)) {
      width = std::max(width, GridTextWidth(heading->text(), true));
    }
  }
  SetGridColumnPixels(col, width);
}

void QtSkerrinWindow::GridSetColAlignment(int col, int code) {
  if (col < 1) return;
  alignments_[col] = GridAlignment(code);
  for (int r = 0; r < grid_->rowCount(); ++r) {
    if (QTableWidgetItem* item = grid_->item(r, col - 1)) item->setTextAlignment(alignments_[col]);
  }
}

void QtSkerrinWindow::GridSetCell(int row, int col, const std::string& text) {
  // Cells outside the grid are refused, as by the grid control.
  if (row < 0 || row > grid_->rowCount() || col < 0 || col > grid_->columnCount()) return;
  if (row == 0 && col == 0) return;  // the corner shows nothing
  FitGridColumn(col, QString::fromStdString(text), row == 0 || col == 0);
  if (row == 0) {
    grid_->setHorizontalHeaderItem(col - 1, new QTableWidgetItem(QString::fromStdString(text)));
  } else if (col == 0) {
    grid_->setVerticalHeaderItem(row - 1, new QTableWidgetItem(QString::fromStdString(text)));
  } else {
    auto* item = new QTableWidgetItem(QString::fromStdString(text));
    const auto it = alignments_.find(col);
    item->setTextAlignment(it != alignments_.end() ? it->second : Qt::AlignLeft | Qt::AlignVCenter);
    grid_->setItem(row - 1, col - 1, item);
  }
}

// The current row is the row the engineer sees selected. The view's current index alone
// is not: taking the focus makes the first cell current without selecting it.
int QtSkerrinWindow::GridRow() const {
  const QModelIndexList rows = grid_->selectionModel()->selectedRows();
  return rows.isEmpty() ? 0 : rows.front().row() + 1;
}

void QtSkerrinWindow::GridSetRow(int row) {
  const QScopedValueRollback by_program(selecting_row_, true);
  if (row < 1 || row > grid_->rowCount()) {
    grid_->clearSelection();
    grid_->setCurrentIndex(QModelIndex());
    return;
  }
  grid_->setCurrentCell(row - 1, 0,
                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  grid_->scrollTo(grid_->model()->index(row - 1, 0));
}
