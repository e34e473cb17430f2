// What the main window's logic asks of a window toolkit. The Qt window implements it
// with widgets; MemoryView keeps the same state in memory for tests.
#ifndef CONFPROG_VIEW_H_
#define CONFPROG_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/command_columns.h"  // the grid's alignment codes

class CSkerrinDlg;

// A control's rectangle in window client pixels.
struct ViewRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const ViewRect&) const = default;
};

enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

enum class FileDialogKind {
  Open,  // chooses an existing file
  Save,  // chooses a name; asks before an existing file is overwritten
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::string title;
  std::string filter_text;        // e.g. "ModBus Configuration Files (*.RT3)"
  std::string filter_pattern;     // e.g. "*.RT3", patterns separated by ';'
  std::string default_extension;  // added only when the typed name has none
  std::string initial_name;
  bool operator==(const FileDialogRequest&) const = default;
};

class SkerrinView {
 public:
  virtual ~SkerrinView() = default;

  // Controls, addressed by their identifiers (confprog/control_ids.h).
  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual std::string ControlText(int id) const = 0;
  virtual void ShowControl(int id, bool shown) = 0;
  virtual bool IsControlShown(int id) const = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual bool IsControlEnabled(int id) const = 0;
  virtual ViewRect ControlRect(int id) const = 0;
  virtual void MoveControl(int id, const ViewRect& rect) = 0;
  virtual void SetFocus(int id) = 0;
  // Marks a field whose value the window refuses to store, with the reason; an empty
  // reason takes the mark away.
  virtual void MarkControl(int id, const std::string& reason) = 0;

  // Drop-down lists: items in order; the selection is an index, -1 for none.
  virtual void SetListItems(int id, const std::vector<std::string>& items) = 0;
  virtual int ListSelection(int id) const = 0;
  virtual void SetListSelection(int id, int index) = 0;

  // Check boxes and radio buttons.
  virtual bool IsChecked(int id) const = 0;
  virtual void SetChecked(int id, bool checked) = 0;

  // The IP address control: first byte most significant; 0 shows 0.0.0.0.
  virtual uint32_t IpAddress() const = 0;
  virtual void SetIpAddress(uint32_t address) = 0;

  // The command grid. Row 0 holds the headings, column 0 the row numbers.
  virtual void GridClear() = 0;  // the text of every cell
  virtual void GridSetRows(int rows) = 0;
  virtual void GridSetCols(int cols) = 0;
  virtual void GridSetHeading(int col, const std::string& text) = 0;
  virtual void GridSetColWidth(int col, int twips) = 0;
  virtual void GridSetColAlignment(int col, int code) = 0;  // kAlignLeftTop, kAlignRightCenter
  virtual void GridSetCell(int row, int col, const std::string& text) = 0;
  virtual int GridRow() const = 0;  // 0: no command selected
  virtual void GridSetRow(int row) = 0;

  // The window.
  virtual void SetTitle(const std::string& title) = 0;
  virtual void AppendSystemMenuItem(int id, const std::string& text) = 0;  // after a separator
  virtual MessageAnswer ShowMessage(const std::string& text, MessageButtons buttons) = 0;
  // The chosen full path, or nothing when cancelled.
  virtual std::optional<std::string> ChooseFile(const FileDialogRequest& request) = 0;
  virtual void ShowAboutDialog() = 0;
  virtual void ShowFloatInfoDialog() = 0;
  // The test read with the editor row (TEST, grid double click). The window supplies it;
  // it takes the control values through the dialog's UpdateData first.
  virtual void RunTestRead(CSkerrinDlg& dialog) = 0;
  virtual void EndDialog(int result) = 0;
};

#endif  // CONFPROG_VIEW_H_
