// The main window's menu bar (menu 130 and the restart command) and the system menu,
// which the window's context menu carries.
#include <QContextMenuEvent>
#include <QMenu>
#include <QMenuBar>

#include "confprog/control_ids.h"
#include "confprog/qt_skerrin_window.h"

namespace {

// One File menu entry: its label, with & before the mnemonic letter, and the command id its action
// passes to Command.
struct MenuItem {
  const char* text;
  int id;
};

// Menu 130.
constexpr MenuItem kFileMenu[] = {
    {"&New", cmd::kNew},   {"&Open...", cmd::kOpen},      {"&Import .RTU/RT2", cmd::kImport},
    {"&Save", cmd::kSave}, {"Save &As...", cmd::kSaveAs}, {"E&xport", cmd::kExport},
};

}  // namespace

// Each action carries its command id as data and calls Command with that id when triggered. The
// table's items come first, then restart, Exit and Help's About are added one by one, so the File
// menu ends with restart and Exit.
void QtSkerrinWindow::BuildMenu() {
  menu_bar_ = new QMenuBar(this);
  QMenu* file = menu_bar_->addMenu("&File");
  for (const MenuItem& item : kFileMenu) {
    QAction* action = file->addAction(item.text);
    action->setData(item.id);
    connect(action, &QAction::triggered, this, [this, id = item.id] { Command(id); });
  }
  // Command 32774 has no item in the template's menu; this one makes it reachable.
  QAction* restart = file->addAction("Save and &Restart Driver");
  restart->setData(cmd::kSaveAndRestart);
  restart->setShortcut(QKeySequence("Ctrl+R"));
  connect(restart, &QAction::triggered, this, [this] { Command(cmd::kSaveAndRestart); });
  QAction* exit = file->addAction("&Exit");
  exit->setData(cmd::kExit);
  connect(exit, &QAction::triggered, this, [this] { Command(cmd::kExit); });
  QMenu* help = menu_bar_->addMenu("&Help");
  QAction* about = help->addAction("&About...");
  about->setData(cmd::kAbout);
  connect(about, &QAction::triggered, this, [this] { Command(cmd::kAbout); });

  // The system menu starts with Close alone, which goes through QWidget::close and so through
  // closeEvent.
  system_menu_ = new QMenu(this);
  QAction* close_item = system_menu_->addAction("&Close");
  connect(close_item, &QAction::triggered, this, &QWidget::close);
}

// A separator precedes each appended item. The trigger goes to OnSysCommand, not Command, and
// OnSysCommand answers only ids whose bits above the low four equal kSysAbout.
void QtSkerrinWindow::AppendSystemMenuItem(int id, const std::string& text) {
  system_menu_->addSeparator();
  QAction* action = system_menu_->addAction(QString::fromStdString(text));
  action->setData(id);
  connect(action, &QAction::triggered, this, [this, id] { dlg_.OnSysCommand(id); });
}

// A right click anywhere in the window pops the system menu up at the pointer without waiting for
// a choice.
void QtSkerrinWindow::contextMenuEvent(QContextMenuEvent* event) {
  system_menu_->popup(event->globalPos());
}
