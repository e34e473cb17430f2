// The main window's construction from template 102, its controls as the view shows and
// reads them, and its events. The grid, the menus and the modal dialogs are in
// qt_skerrin_window_grid.cc, qt_skerrin_window_menus.cc and qt_skerrin_window_dialogs.cc.
#include "confprog/qt_skerrin_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPalette>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QVBoxLayout>

#include "confprog/control_ids.h"
#include "confprog/qt_ip_address.h"

namespace {

// Template 102 in dialog units.
constexpr int kWindowWidth = 460;
constexpr int kWindowHeight = 305;
constexpr int kNoId = -1;  // a label that nothing addresses
constexpr int kVirtualKeyReturn = 0x0D;
constexpr int kVirtualKeyEscape = 0x1B;
// The background of a field whose value the window refuses to store.
constexpr QColor kMarkedBase(255, 214, 214);

enum class Kind {
  Group,
  Label,
  Icon,
  Edit,          // any text
  DigitsEdit,    // digits only
  ReadOnlyEdit,  // shows a field the engineer cannot change
  DropList,
  SortedDropList,
  Radio,
  Check,
  Button,
  IpAddress,
  Grid,
};

// How a control follows the window when the grid needs more width than the template
// gives it.
enum class Anchor {
  Left,     // stays where the template puts it
  Right,    // moves with the right edge
  Stretch,  // its right edge moves with the window's
};

struct ControlTemplate {
  int id;
  Kind kind;
  const char* text;
  int x, y, width, height;  // dialog units; a drop-down list's height includes its list
  Anchor anchor = Anchor::Left;
};

// The controls of template 102, from top to bottom. Groups come first so that they lie
// beneath the controls drawn over them.
constexpr ControlTemplate kControls[] = {
    {kNoId, Kind::Group, "Protocol", 7, 36, 446, 50, Anchor::Stretch},
    {kNoId, Kind::Group, "Functions", 7, 110, 446, 63, Anchor::Stretch},
    {kNoId, Kind::Icon, "", 7, 5, 21, 20},
    {ctl::kDriverName, Kind::Label, "Modbus Driver", 34, 11, 90, 10},
    {kNoId, Kind::Label, "Configuration Version :", 276, 7, 94, 8, Anchor::Right},
    {ctl::kVersion, Kind::ReadOnlyEdit, "", 372, 5, 80, 12, Anchor::Right},
    {ctl::kInformation, Kind::ReadOnlyEdit, "", 276, 20, 176, 12, Anchor::Right},
    {ctl::kModbusTcp, Kind::Radio, "Modbus TCP", 16, 48, 64, 10},
    {ctl::kModbusRtu, Kind::Radio, "Modbus RTU", 86, 48, 64, 10},
    {ctl::kModbusAscii, Kind::Radio, "Modbus ASCII", 156, 48, 70, 10},
    {ctl::kComPortLabel, Kind::Label, "Com Port :", 16, 68, 42, 8},
    {ctl::kComPort, Kind::Edit, "", 58, 66, 24, 12},
    {ctl::kBaudRateLabel, Kind::Label, "Baud Rate:", 92, 68, 42, 8},
    {ctl::kBaudRate, Kind::DropList, "", 134, 66, 46, 90},
    {ctl::kDataBitsLabel, Kind::Label, "DataBits:", 190, 68, 38, 8},
    {ctl::kDataBits, Kind::SortedDropList, "", 228, 66, 30, 40},
    {ctl::kParityLabel, Kind::Label, "Parity:", 268, 68, 28, 8},
    {ctl::kParity, Kind::DropList, "", 296, 66, 44, 80},
    {ctl::kStopBitsLabel, Kind::Label, "Stop Bits:", 350, 68, 40, 8},
    {ctl::kStopBits, Kind::SortedDropList, "", 390, 66, 30, 40},
    {ctl::kTcpPortLabel, Kind::Label, "Port :", 16, 68, 42, 8},
    {ctl::kTcpPort, Kind::Edit, "", 58, 66, 34, 12},
    {kNoId, Kind::Label, "Scan Interval (ms):", 7, 94, 74, 8},
    {ctl::kScanInterval, Kind::DigitsEdit, "", 82, 92, 36, 12},
    {kNoId, Kind::Label, "Fail Point:", 128, 94, 40, 8},
    {ctl::kFailPoint, Kind::DigitsEdit, "", 168, 92, 36, 12},
    {kNoId, Kind::Label, "Scan Period Point:", 214, 94, 70, 8},
    {ctl::kScanPeriodPoint, Kind::Edit, "", 284, 92, 36, 12},
    {ctl::kSignalEos, Kind::Check, "Signal EOS", 334, 93, 64, 10},
    {ctl::kIpAddressLabel, Kind::Label, "IP Address:", 14, 121, 60, 8},
    {ctl::kIpAddress, Kind::IpAddress, "", 14, 131, 80, 12},
    {ctl::kAddressLabel, Kind::Label, "Address:", 14, 121, 34, 8},
    {ctl::kAddress, Kind::DigitsEdit, "", 14, 131, 34, 12},
    {kNoId, Kind::Label, "Function :", 136, 121, 50, 8},
    {ctl::kFunction, Kind::DropList, "", 136, 131, 122, 120},
    {kNoId, Kind::Label, "Register:", 262, 121, 36, 8},
    {ctl::kRegister, Kind::Edit, "", 262, 131, 34, 12},
    {kNoId, Kind::Label, "Count:", 300, 121, 28, 8},
    {ctl::kCount, Kind::DigitsEdit, "", 300, 131, 26, 12},
    {kNoId, Kind::Label, "Point:", 330, 121, 28, 8},
    {ctl::kPoint, Kind::DigitsEdit, "", 330, 131, 28, 12},
    {kNoId, Kind::Label, "Fail Point:", 362, 121, 38, 8},
    {ctl::kCommandFailPoint, Kind::DigitsEdit, "", 362, 131, 30, 12},
    {kNoId, Kind::Label, "Float Type:", 400, 121, 44, 8},
    {ctl::kFloatType, Kind::DropList, "", 400, 131, 38, 90},
    {ctl::kFloatInfo, Kind::Button, "i", 440, 132, 8, 10},
    {ctl::kAdd, Kind::Button, "ADD", 14, 152, 44, 14},
    {ctl::kEdit, Kind::Button, "EDIT", 62, 152, 44, 14},
    {ctl::kTest, Kind::Button, "TEST", 110, 152, 44, 14},
    {kNoId, Kind::Label, "Update All:", 296, 155, 44, 8},
    {ctl::kUpdateIps, Kind::Button, "IPs", 342, 152, 34, 14},
    {ctl::kUpdateSlaves, Kind::Button, "SLAVE", 380, 152, 34, 14},
    {kNoId, Kind::Label, "Defined Functions ->", 7, 178, 90, 8},
    {ctl::kGrid, Kind::Grid, "", 7, 188, 446, 92, Anchor::Stretch},
    {ctl::kMoveUp, Kind::Button, "Move Selected Up", 7, 285, 80, 14},
    {ctl::kMoveDown, Kind::Button, "Move Selected Down", 91, 285, 88, 14},
    {ctl::kDeleteSelected, Kind::Button, "Delete Selected", 295, 285, 76, 14, Anchor::Right},
    {ctl::kDeleteAll, Kind::Button, "Delete All", 377, 285, 76, 14, Anchor::Right},
};

// The grid selects whole rows, so Home and End go to the first and the last row, as
// Ctrl+Home and Ctrl+End do, rather than to a column of the same row.
class CommandGrid : public QTableWidget {
 public:
  using QTableWidget::QTableWidget;

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
    if (action == MoveHome || action == MoveEnd) modifiers |= Qt::ControlModifier;
    return QTableWidget::moveCursor(action, modifiers);
  }
};

}  // namespace

QtSkerrinWindow::QtSkerrinWindow(ModbusMainProtocol& protocol) : protocol_(protocol), dlg_(*this) {
  setFont(TemplateFont());
  setWindowTitle("Modbus Configuration Program");
  setWindowIcon(SkerrinIcon());
  // A caption with a close box only: no minimise or maximise box, and a fixed size.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  BuildMenu();
  BuildControls();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setMenuBar(menu_bar_);
  layout->addWidget(client_);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  dlg_.SetRestartWait([this](int waited, int most) { WaitForDriver(waited, most); });
  qApp->installEventFilter(this);
}

QtSkerrinWindow::~QtSkerrinWindow() {
  qApp->removeEventFilter(this);
}

void QtSkerrinWindow::Start(const std::vector<std::string>& args) {
  dlg_.OpenCommandLineFile(args);
  dlg_.OnInitDialog();
}

void QtSkerrinWindow::BuildControls() {
  client_ = new QWidget(this);
  const DialogUnits du(font());
  client_->setFixedSize(du.X(kWindowWidth), du.Y(kWindowHeight));
  auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
  std::vector<std::pair<QWidget*, Anchor>> anchored;

  for (const ControlTemplate& item : kControls) {
    const QRect rect = du.Rect(item.x, item.y, item.width, item.height);
    QWidget* widget = nullptr;
    switch (item.kind) {
      case Kind::Group:
        widget = new QGroupBox(item.text, client_);
        break;
      case Kind::Label:
        widget = new QLabel(item.text, client_);
        break;
      case Kind::Icon: {
        auto* icon = new QLabel(client_);
        icon->setPixmap(SkerrinIcon().pixmap(32, 32));
        widget = icon;
        break;
      }
      case Kind::Edit:
      case Kind::DigitsEdit:
      case Kind::ReadOnlyEdit: {
        auto* edit = new QLineEdit(client_);
        if (item.kind == Kind::DigitsEdit) edit->setValidator(digits);
        edit->setReadOnly(item.kind == Kind::ReadOnlyEdit);
        connect(edit, &QLineEdit::textEdited, this,
                [this, id = item.id] { dlg_.OnEditChange(id); });
        widget = edit;
        break;
      }
      case Kind::DropList:
      case Kind::SortedDropList: {
        auto* list = new QComboBox(client_);
        list->setProperty("sorted", item.kind == Kind::SortedDropList);
        list->setMaxVisibleItems(14);
        if (item.id == ctl::kFunction) {
          connect(list, &QComboBox::activated, this, [this] { dlg_.OnFunctionSelChange(); });
        } else {
          connect(list, &QComboBox::activated, this,
                  [this, id = item.id] { dlg_.OnEditChange(id); });
        }
        widget = list;
        break;
      }
      case Kind::Radio:
      case Kind::Check:
      case Kind::Button: {
        QAbstractButton* button = nullptr;
        if (item.kind == Kind::Radio) {
          button = new QRadioButton(item.text, client_);
        } else if (item.kind == Kind::Check) {
          button = new QCheckBox(item.text, client_);
        } else {
          auto* push = new QPushButton(item.text, client_);
          push->setAutoDefault(false);
          button = push;
        }
        // The check box is only exchanged; every other button is a command.
        if (item.kind != Kind::Check) {
          connect(button, &QAbstractButton::clicked, this, [this, id = item.id] { Command(id); });
        }
        widget = button;
        break;
      }
      case Kind::IpAddress:
        ip_ = new IpAddressEdit(client_);
        ip_->SetRangeMessage(
            [this](const QString& text) { ShowMessage(text.toStdString(), MessageButtons::Ok); });
        widget = ip_;
        break;
      case Kind::Grid: {
        grid_ = new CommandGrid(client_);
        grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
        grid_->setSelectionMode(QAbstractItemView::SingleSelection);
        grid_->setColumnCount(1);
        grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        grid_->horizontalHeader()->setHighlightSections(false);
        grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        grid_->verticalHeader()->setHighlightSections(false);
        grid_->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 4);
        // A row the engineer makes current, with the mouse (on a cell or on its number,
        // pressed on one row and released on another) or the keyboard, is loaded into the
        // editor, so that the highlighted row is the one EDIT stores. A click on the current
        // row loads it again.
        connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
          if (!selecting_row_) dlg_.OnGridClick();
        });
        connect(grid_, &QTableWidget::cellClicked, this, [this] { dlg_.OnGridClick(); });
        connect(grid_->verticalHeader(), &QHeaderView::sectionClicked, this,
                [this] { dlg_.OnGridClick(); });
        connect(grid_, &QTableWidget::cellDoubleClicked, this,
                [this] { dlg_.OnGridDoubleClick(); });
        widget = grid_;
        break;
      }
    }
    widget->setGeometry(item.kind == Kind::DropList || item.kind == Kind::SortedDropList
                            ? QRect(rect.topLeft(), QSize(rect.width(), du.Y(12)))
                            : rect);
    if (item.id != kNoId) {
      widget->setObjectName(QString::number(item.id));
      controls_[item.id] = widget;
    }
    if (item.anchor != Anchor::Left) anchored.emplace_back(widget, item.anchor);
  }
  controls_.at(ctl::kFloatInfo)->hide();

  // The window is as wide as the template, or wider when the grid needs more width to
  // show every column of the Modbus TCP layout.
  const int extra = std::max(TcpGridWidth() - grid_->width(), 0);
  client_->setFixedWidth(client_->width() + extra);
  for (const auto& [widget, anchor] : anchored) {
    const QRect r = widget->geometry();
    if (anchor == Anchor::Right) {
      widget->move(r.left() + extra, r.top());
    } else {
      widget->resize(r.width() + extra, r.height());
    }
  }
}

QWidget* QtSkerrinWindow::control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void QtSkerrinWindow::Command(int id) {
  if (id != cmd::kSaveAndRestart) return dlg_.OnCommand(id);
  dlg_.OnCommand(id);
  driver_wait_.reset();
}

void QtSkerrinWindow::SetTitle(const std::string& title) {
  setWindowTitle(QString::fromStdString(title));
}

void QtSkerrinWindow::EndDialog(int result) {
  result_ = result;
  close();
}

bool QtSkerrinWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && widget->window() == this) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      const int virtual_key = key == Qt::Key_Return || key == Qt::Key_Enter
                                  ? kVirtualKeyReturn
                                  : (key == Qt::Key_Escape ? kVirtualKeyEscape : 0);
      if (CSkerrinDlg::DiscardsKeyDown(virtual_key)) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void QtSkerrinWindow::closeEvent(QCloseEvent* event) {
  // A test read still holds the engine's channel; the window waits for it.
  if (busy_) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

// ---------------------------------------------------------------------------------------
// Controls

void QtSkerrinWindow::SetControlText(int id, const std::string& text) {
  QWidget* w = control(id);
  if (auto* edit = dynamic_cast<QLineEdit*>(w)) {
    edit->setText(QString::fromStdString(text));
  } else if (auto* label = dynamic_cast<QLabel*>(w)) {
    label->setText(QString::fromStdString(text));
  } else if (auto* button = dynamic_cast<QAbstractButton*>(w)) {
    button->setText(QString::fromStdString(text));
  } else if (w == ip_) {
    ip_->SetAddress(ParseDottedAddress(text).value_or(0));
  }
}

std::string QtSkerrinWindow::ControlText(int id) const {
  QWidget* w = control(id);
  if (auto* edit = dynamic_cast<QLineEdit*>(w)) return edit->text().toStdString();
  if (auto* label = dynamic_cast<QLabel*>(w)) return label->text().toStdString();
  if (auto* button = dynamic_cast<QAbstractButton*>(w)) return button->text().toStdString();
  if (auto* list = dynamic_cast<QComboBox*>(w)) return list->currentText().toStdString();
  if (w == ip_) return FormatDottedAddress(ip_->Address());
  return {};
}

void QtSkerrinWindow::ShowControl(int id, bool shown) {
  if (QWidget* w = control(id)) w->setVisible(shown);
}

bool QtSkerrinWindow::IsControlShown(int id) const {
  const QWidget* w = control(id);
  return w && !w->isHidden();
}

void QtSkerrinWindow::EnableControl(int id, bool enabled) {
  if (QWidget* w = control(id)) w->setEnabled(enabled);
}

bool QtSkerrinWindow::IsControlEnabled(int id) const {
  const QWidget* w = control(id);
  return w && w->isEnabledTo(client_);
}

ViewRect QtSkerrinWindow::ControlRect(int id) const {
  const QWidget* w = control(id);
  if (!w) return {};
  const QRect r = w->geometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void QtSkerrinWindow::MoveControl(int id, const ViewRect& rect) {
  if (QWidget* w = control(id)) {
    w->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  }
}

void QtSkerrinWindow::SetFocus(int id) {
  QWidget* w = control(id);
  if (!w) return;
  w->setFocus();
  // An edit the dialog points at shows its text selected, ready to be typed over, as a
  // field refused by the dialog framework does.
  if (auto* edit = dynamic_cast<QLineEdit*>(w)) edit->selectAll();
}

void QtSkerrinWindow::MarkControl(int id, const std::string& reason) {
  QWidget* w = control(id);
  if (!w) return;
  QPalette palette;  // nothing of its own: the field looks as the others do
  if (!reason.empty()) palette.setColor(QPalette::Base, kMarkedBase);
  w->setPalette(palette);
  w->setToolTip(QString::fromStdString(reason));
}

void QtSkerrinWindow::SetListItems(int id, const std::vector<std::string>& items) {
  auto* list = dynamic_cast<QComboBox*>(control(id));
  if (!list) return;
  list->clear();
  for (const std::string& item : items) list->addItem(QString::fromStdString(item));
  if (list->property("sorted").toBool()) list->model()->sort(0);
  list->setCurrentIndex(-1);
}

int QtSkerrinWindow::ListSelection(int id) const {
  const auto* list = dynamic_cast<const QComboBox*>(control(id));
  return list ? list->currentIndex() : -1;
}

void QtSkerrinWindow::SetListSelection(int id, int index) {
  auto* list = dynamic_cast<QComboBox*>(control(id));
  if (!list) return;
  list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

bool QtSkerrinWindow::IsChecked(int id) const {
  const auto* button = dynamic_cast<const QAbstractButton*>(control(id));
  return button && button->isChecked();
}

void QtSkerrinWindow::SetChecked(int id, bool checked) {
  auto* button = dynamic_cast<QAbstractButton*>(control(id));
  if (!button) return;
  // A button of an exclusive group refuses to be cleared while it is the checked one.
  const bool exclusive = button->autoExclusive();
  button->setAutoExclusive(exclusive && checked);
  button->setChecked(checked);
  button->setAutoExclusive(exclusive);
}

uint32_t QtSkerrinWindow::IpAddress() const {
  return ip_->Address();
}

void QtSkerrinWindow::SetIpAddress(uint32_t address) {
  ip_->SetAddress(address);
}
