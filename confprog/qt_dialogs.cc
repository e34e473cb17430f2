/*
 * Builds the program's Qt dialogs (the read result, About and float-type information) at the sizes
 * of their dialog templates. DialogUnits turns template units into pixels from a font's average
 * letter width and line height, so each dialog sets the template font first and then measures it.
 * The icon and the float diagram are painted with QPainter on fixed canvases that are scaled to
 * the target size.
 */
#include "confprog/qt_dialogs.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTableWidget>
#include <cmath>

#include "trevalo_version.h"

namespace {

constexpr int kTemplatePointSize = 8;

// Template 131 in dialog units.
constexpr int kReadResultWidth = 327;
constexpr int kReadResultHeight = 143;
// Rectangles as x, y, width and height in dialog units, turned into pixels by DialogUnits::Rect.
const QRect kReadResultList(7, 7, 313, 110);
const QRect kReadResultClose(263, 122, 57, 14);
const QColor kReadResultBackground(125, 125, 125);

// Template 100 in dialog units.
constexpr int kAboutWidth = 235;
constexpr int kAboutHeight = 55;

// Template 132 in dialog units; the picture keeps a margin of 7 units.
constexpr int kFloatInfoWidth = 202;
constexpr int kFloatInfoHeight = 169;
constexpr int kFloatInfoMargin = 7;
// The diagram is drawn on a 282 x 252 canvas, the size of the original bitmap.
constexpr double kDiagramWidth = 282;
constexpr double kDiagramHeight = 252;

// ViewRect keeps exclusive right and bottom edges: QRect(10, 20, 30, 40) gives {10, 20, 40, 60},
// not QRect's inclusive right() of 39.
ViewRect ToViewRect(const QRect& r) {
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

QRect ToQRect(const ViewRect& r) {
  return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything below is drawn on a 32 by 32 grid, so a 16-pixel icon halves each coordinate.
  p.scale(size / 32.0, size / 32.0);
  // The device: a dark box with a status lamp.
  p.setPen(QPen(QColor(20, 40, 80), 1.5));
  p.setBrush(QColor(40, 90, 160));
  p.drawRoundedRect(QRectF(2, 4, 14, 20), 2, 2);
  p.setBrush(QColor(90, 220, 90));
  p.drawEllipse(QPointF(9, 9), 2.2, 2.2);
  // The wire to the registers.
  p.setPen(QPen(QColor(230, 140, 20), 2));
  p.drawLine(QPointF(16, 16), QPointF(20, 16));
  // The registers: a 2 x 3 grid of cells.
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.setBrush(QColor(250, 250, 235));
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 2; ++col) {
      // Cells of 5.5 by 6.5 from x 20 and y 7 make a block that spans 20 to 31 across and 7 to
      // 26.5 down.
      p.drawRect(QRectF(20 + col * 5.5, 7 + row * 6.5, 5.5, 6.5));
    }
  }
  p.setPen(QPen(QColor(40, 90, 160), 2));
  // A line beneath both the device and the registers, near the bottom of the grid.
  p.drawLine(QPointF(3, 28), QPointF(29, 28));
  return pixmap;
}

}  // namespace

int ExecDialog(QDialog& dialog) {
  return dialog.exec();
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetricsF metrics(font);
  // The average width of the 52 letters, as the dialog manager measures a font.
  char_width_ =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
  // The line height of the font is the vertical measure; Y divides it into 8 units.
  char_height_ = metrics.height();
}

int DialogUnits::X(int units) const {
  // Four horizontal units per average letter: an average of 6 pixels turns 327 units into 490.5,
  // which lround makes 491.
  return static_cast<int>(std::lround(units * char_width_ / 4.0));
}

int DialogUnits::Y(int units) const {
  // Eight vertical units per line: a 16-pixel line turns 143 units into 286 pixels.
  return static_cast<int>(std::lround(units * char_height_ / 8.0));
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  const int left = X(x);
  const int top = Y(y);
  // Width and height come from rounded edges, not from rounding the sizes, so rectangles that
  // touch in units also touch in pixels.
  return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}

QFont TemplateFont() {
  QFont font = QApplication::font();
  // Only the point size changes; the family is the application's.
  font.setPointSize(kTemplatePointSize);
  return font;
}

QIcon SkerrinIcon() {
  QIcon icon;
  // Two drawn sizes let Qt take the closest one for small and large uses.
  icon.addPixmap(DrawIcon(16));
  icon.addPixmap(DrawIcon(32));
  return icon;
}

CReadResultDlg::CReadResultDlg(const CTestDlg& read, QWidget* parent) : QDialog(parent) {
  // The font is set before DialogUnits measures it, so the units match what the dialog shows.
  setFont(TemplateFont());
  const DialogUnits du(font());
  setWindowTitle(QString::fromStdString(read.Caption()));

  list_ = new QTableWidget(this);
  list_->setObjectName("1042");
  close_ = new QPushButton("Close", this);
  close_->setDefault(true);
  // Button 2 "Cancel" exists only so that Escape ends the dialog; it stays hidden.
  auto* cancel = new QPushButton("Cancel", this);
  cancel->hide();
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  ReadResultGeometry geometry{
      du.X(kReadResultWidth),
      ToViewRect(du.Rect(kReadResultList.x(), kReadResultList.y(), kReadResultList.width(),
                         kReadResultList.height())),
      ToViewRect(du.Rect(kReadResultClose.x(), kReadResultClose.y(), kReadResultClose.width(),
                         kReadResultClose.height()))};
  // When the read asks for it, the three rectangles are replaced by WidenReadResult's; only the
  // width of the dialog grows, while its height below stays that of the template.
  if (read.Widened()) geometry = WidenReadResult(geometry);
  setFixedSize(geometry.dialog_width, du.Y(kReadResultHeight));
  list_->setGeometry(ToQRect(geometry.list));
  close_->setGeometry(ToQRect(geometry.close));
  // The hidden Cancel button takes Close's place.
  cancel->setGeometry(close_->geometry());

  const int pairs = read.Pairs();
  // At most kRowsPerPair rows; further values go into further Register/Value column pairs, placed
  // by RowOf and PairOf.
  const int rows = std::min<int>(read.count, CTestDlg::kRowsPerPair);
  list_->setColumnCount(2 * pairs);
  list_->setRowCount(rows);
  QStringList headings;
  for (int p = 0; p < pairs; ++p)
    headings << "Register"
             << "Value";
  list_->setHorizontalHeaderLabels(headings);
  list_->verticalHeader()->hide();
  // Rows as close as a report view's, so that ten of them fit the list.
  list_->verticalHeader()->setMinimumSectionSize(1);
  // The minimum section size is lowered first, or the style's minimum could keep rows taller than
  // a line plus two pixels.
  list_->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 2);
  list_->setShowGrid(false);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  QPalette palette = list_->palette();
  palette.setColor(QPalette::Base, kReadResultBackground);
  list_->setPalette(palette);
  // The list's width is read after setGeometry, so the columns share the widened width when there
  // is one.
  const int width = read.ColumnWidth(list_->width());
  for (int c = 0; c < 2 * pairs; ++c) list_->setColumnWidth(c, width);
  for (int i = 0; i < read.count; ++i) {
    const int row = CTestDlg::RowOf(i);
    const int col = 2 * CTestDlg::PairOf(i);
    list_->setItem(row, col, new QTableWidgetItem(QString::fromStdString(read.RegisterText(i))));
    list_->setItem(row, col + 1, new QTableWidgetItem(QString::fromStdString(read.ValueText(i))));
  }
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setFont(TemplateFont());
  const DialogUnits du(font());
  setWindowTitle("About Skerrin");
  setFixedSize(du.X(kAboutWidth), du.Y(kAboutHeight));
  auto* icon = new QLabel(this);
  icon->setPixmap(SkerrinIcon().pixmap(32, 32));
  icon->setGeometry(du.Rect(11, 17, 21, 20));
  auto* version = new QLabel("Skerrin Version " TREVALO_VERSION, this);
  version->setGeometry(du.Rect(40, 10, 130, 10));
  auto* line = new QLabel("Modbus configuration program", this);
  line->setGeometry(du.Rect(40, 26, 134, 10));
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  ok->setGeometry(du.Rect(178, 7, 50, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

FloatDiagram::FloatDiagram(QWidget* parent) : QWidget(parent) {
  setObjectName("1046");
}

void FloatDiagram::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), Qt::white);
  // One scale for both axes keeps the 282 by 252 drawing in proportion; the translate centres it,
  // leaving white margins on the longer side.
  const double scale = std::min(width() / kDiagramWidth, height() / kDiagramHeight);
  p.translate((width() - kDiagramWidth * scale) / 2, (height() - kDiagramHeight * scale) / 2);
  p.scale(scale, scale);

  const QColor colours[] = {QColor(200, 40, 40), QColor(220, 130, 0), QColor(30, 130, 60),
                            QColor(40, 80, 200)};
  const char* const letters[] = {"A", "B", "C", "D"};
  const char* const bytes[] = {"0A", "0B", "0C", "0D"};
  QFont font = p.font();
  font.setPixelSize(13);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRectF(0, 6, kDiagramWidth, 18), Qt::AlignCenter, "The 32-bit integer 0x0A0B0C0D");

  // The number as it is written, each byte under its letter.
  font.setPixelSize(22);
  p.setFont(font);
  for (int i = 0; i < 4; ++i) {
    // The four byte cells are 40 wide from x 61, so their centres lie at 81, 121, 161 and 201,
    // where the arrows start.
    const QRectF cell(61 + i * 40, 30, 40, 28);
    p.setPen(colours[i]);
    p.drawText(cell, Qt::AlignCenter, bytes[i]);
    // The font switches to 13 pixels for each letter and back to 22 for the next byte, since all
    // draws share the painter's one font.
    font.setPixelSize(13);
    p.setFont(font);
    p.drawText(QRectF(cell.left(), 58, 40, 16), Qt::AlignCenter, letters[i]);
    font.setPixelSize(22);
    p.setFont(font);
  }

  // Arrows down to the memory cells.
  for (int i = 0; i < 4; ++i) {
    const double from = 81 + i * 40;
    // Arrows end over the centres of the 62-wide memory cells that start at x 17: 17 + 31 = 48,
    // then steps of 62.
    const double to = 48 + i * 62;
    p.setPen(QPen(colours[i], 1.5));
    p.drawLine(QPointF(from, 76), QPointF(to, 110));
    QPainterPath head;
    // The head's tip is at y 114, 4 below where the line ends and 2 above the cells' top edge at
    // 116.
    head.moveTo(to, 114);
    head.lineTo(to - 4, 106);
    head.lineTo(to + 4, 106);
    head.closeSubpath();
    p.fillPath(head, colours[i]);
  }

  // Four consecutive memory cells.
  font.setPixelSize(11);
  font.setBold(false);
  p.setFont(font);
  for (int i = 0; i < 4; ++i) {
    const QRectF cell(17 + i * 62, 116, 62, 48);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(colours[i].lighter(185));
    p.drawRect(cell);
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(colours[i]);
    p.drawText(QRectF(cell.left(), cell.top() + 2, cell.width(), 26), Qt::AlignCenter, letters[i]);
    font.setPixelSize(11);
    font.setBold(false);
    p.setFont(font);
    p.drawText(QRectF(cell.left(), cell.top() + 28, cell.width(), 16), Qt::AlignCenter,
               QString("0x") + bytes[i]);
    p.setPen(Qt::darkGray);
    // Labels sit under the cells, whose bottom edge is at 164: "address n", then "n+1" to "n+3".
    p.drawText(QRectF(cell.left(), 166, cell.width(), 14), Qt::AlignCenter,
               i == 0 ? QString("address n") : QString("n+%1").arg(i));
  }

  font.setPixelSize(11);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRectF(6, 186, kDiagramWidth - 12, 16), Qt::AlignLeft | Qt::AlignVCenter,
             "A: the most significant byte");
  p.drawText(QRectF(6, 202, kDiagramWidth - 12, 16), Qt::AlignLeft | Qt::AlignVCenter,
             "D: the least significant byte");
  p.drawText(QRectF(6, 220, kDiagramWidth - 12, 30), Qt::AlignLeft | Qt::TextWordWrap,
             "A float type such as CDAB names the bytes in the order the two registers "
             "deliver them.");
}

CFloatInfoDlg::CFloatInfoDlg(QWidget* parent) : QDialog(parent) {
  setFont(TemplateFont());
  const DialogUnits du(font());
  setWindowTitle("Float Type Information");
  setFixedSize(du.X(kFloatInfoWidth), du.Y(kFloatInfoHeight));
  auto* diagram = new FloatDiagram(this);
  // A margin of 7 units on every side leaves the diagram 188 by 155 units.
  diagram->setGeometry(du.Rect(kFloatInfoMargin, kFloatInfoMargin,
                               kFloatInfoWidth - 2 * kFloatInfoMargin,
                               kFloatInfoHeight - 2 * kFloatInfoMargin));
}
