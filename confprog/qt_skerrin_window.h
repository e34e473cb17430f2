// The main window (template 102, menu 130) in Qt Widgets. It carries out what CSkerrinDlg
// decides: every control is a widget placed from the template in dialog units, the grid is
// a QTableWidget, and the window's events go to the dialog's handlers.
#ifndef CONFPROG_QT_SKERRIN_WINDOW_H_
#define CONFPROG_QT_SKERRIN_WINDOW_H_

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "confprog/qt_dialogs.h"
#include "confprog/skerrin_dlg.h"
#include "confprog/view.h"

class IpAddressEdit;
class ModbusMainProtocol;
class QMenu;
class QMenuBar;
class QProgressDialog;
class QTableWidget;

class QtSkerrinWindow : public QWidget, public SkerrinView {
 public:
  // `protocol` is the process's one engine; the test read opens its channel there.
  explicit QtSkerrinWindow(ModbusMainProtocol& protocol);
  ~QtSkerrinWindow() override;

  // Start-up: loads the command-line file, initialises the window. Show it afterwards.
  void Start(const std::vector<std::string>& args);

  // Every modal dialog (message boxes, file dialogs, About, Float Type Information, Read
  // Result) runs through this; by default exec().
  void SetModalRunner(ModalRunner runner) { runner_ = std::move(runner); }

  CSkerrinDlg& dialog() { return dlg_; }
  QWidget* control(int id) const;
  QTableWidget* grid() const { return grid_; }
  IpAddressEdit* ip_address() const { return ip_; }
  QMenuBar* menu_bar() const { return menu_bar_; }
  // The window's context menu, which carries the system menu's items.
  QMenu* system_menu() const { return system_menu_; }
  int result() const { return result_; }

  // SkerrinView
  void SetControlText(int id, const std::string& text) override;
  std::string ControlText(int id) const override;
  void ShowControl(int id, bool shown) override;
  bool IsControlShown(int id) const override;
  void EnableControl(int id, bool enabled) override;
  bool IsControlEnabled(int id) const override;
  ViewRect ControlRect(int id) const override;
  void MoveControl(int id, const ViewRect& rect) override;
  void SetFocus(int id) override;
  void MarkControl(int id, const std::string& reason) override;
  void SetListItems(int id, const std::vector<std::string>& items) override;
  int ListSelection(int id) const override;
  void SetListSelection(int id, int index) override;
  bool IsChecked(int id) const override;
  void SetChecked(int id, bool checked) override;
  uint32_t IpAddress() const override;
  void SetIpAddress(uint32_t address) override;
  void GridClear() override;
  void GridSetRows(int rows) override;
  void GridSetCols(int cols) override;
  void GridSetHeading(int col, const std::string& text) override;
  void GridSetColWidth(int col, int twips) override;
  void GridSetColAlignment(int col, int code) override;
  void GridSetCell(int row, int col, const std::string& text) override;
  int GridRow() const override;
  void GridSetRow(int row) override;
  void SetTitle(const std::string& title) override;
  void AppendSystemMenuItem(int id, const std::string& text) override;
  MessageAnswer ShowMessage(const std::string& text, MessageButtons buttons) override;
  std::optional<std::string> ChooseFile(const FileDialogRequest& request) override;
  void ShowAboutDialog() override;
  void ShowFloatInfoDialog() override;
  void RunTestRead(CSkerrinDlg& dialog) override;
  void EndDialog(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void BuildMenu();
  void Command(int id);
  // Command 32774's wait of one second for a stopping driver, with the window painted.
  void WaitForDriver(int waited, int most);
  // Grid columns by grid column number, 0 the row numbers.
  int TwipsToPixels(int twips) const;
  int GridTextWidth(const QString& text, bool heading) const;
  int GridColumnPixels(int col) const;
  void SetGridColumnPixels(int col, int pixels);
  // Widens the column when `text` needs more room than it has.
  void FitGridColumn(int col, const QString& text, bool heading);
  // The grid width at which every column of the Modbus TCP layout shows.
  int TcpGridWidth() const;

  ModbusMainProtocol& protocol_;
  CSkerrinDlg dlg_;
  ModalRunner runner_ = ExecDialog;
  QWidget* client_ = nullptr;
  QMenuBar* menu_bar_ = nullptr;
  QMenu* system_menu_ = nullptr;
  QTableWidget* grid_ = nullptr;
  IpAddressEdit* ip_ = nullptr;
  std::map<int, QWidget*> controls_;
  std::map<int, Qt::Alignment> alignments_;  // grid columns (from 1) with a set alignment
  std::map<int, int> min_widths_;            // grid columns' least widths in pixels
  std::unique_ptr<QProgressDialog> driver_wait_;
  bool busy_ = false;           // a test read is running
  bool selecting_row_ = false;  // the grid's selection changes by the dialog's doing
  int result_ = 0;
};

#endif  // CONFPROG_QT_SKERRIN_WINDOW_H_
