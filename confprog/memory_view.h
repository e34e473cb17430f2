// A window held in memory: every control's state, the grid's cells, and scripted answers
// for message boxes and file dialogs, with a record of what was shown. Tests drive the
// main window's logic through it.
#ifndef CONFPROG_MEMORY_VIEW_H_
#define CONFPROG_MEMORY_VIEW_H_

#include <deque>
#include <map>
#include <utility>

#include "confprog/view.h"

class MemoryView : public SkerrinView {
 public:
  struct Control {
    std::string text;
    bool shown = true;
    bool enabled = true;
    bool checked = false;
    ViewRect rect;
    std::vector<std::string> items;
    int selection = -1;
    std::string mark;  // the reason the field is marked, empty when it is not
  };
  struct Message {
    std::string text;
    MessageButtons buttons;
  };

  // Controls as the dialog template creates them: all shown and enabled except the
  // hidden "i" button, placed at plausible rectangles of the editor and update rows.
  MemoryView();

  // Scripted answers, used in order. Without one a Yes/No question is answered No and a
  // file dialog is cancelled.
  void QueueAnswer(MessageAnswer answer) { answers_.push_back(answer); }
  void QueueFile(std::optional<std::string> path) { files_.push_back(std::move(path)); }

  const Control& control(int id) const;
  const std::vector<Message>& messages() const { return messages_; }
  const std::vector<FileDialogRequest>& file_requests() const { return file_requests_; }
  const std::string& title() const { return title_; }
  int focus() const { return focus_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Text of a cell, empty when never set since the last clear.
  std::string cell(int row, int col) const;
  // Width in twips and alignment code, or -1 when never set.
  int col_width(int col) const;
  int col_alignment(int col) const;
  const std::vector<std::pair<int, std::string>>& system_menu() const { return system_menu_; }
  int about_shown() const { return about_shown_; }
  int float_info_shown() const { return float_info_shown_; }
  int test_reads() const { return test_reads_; }
  std::optional<int> end_result() const { return end_result_; }
  void ClearMessages() { messages_.clear(); }

  void SetControlText(int id, const std::string& text) override;
  std::string ControlText(int id) const override;
  void ShowControl(int id, bool shown) override;
  bool IsControlShown(int id) const override;
  void EnableControl(int id, bool enabled) override;
  bool IsControlEnabled(int id) const override;
  ViewRect ControlRect(int id) const override;
  void MoveControl(int id, const ViewRect& rect) override;
  void SetFocus(int id) override { focus_ = id; }
  void MarkControl(int id, const std::string& reason) override { at(id).mark = reason; }
  void SetListItems(int id, const std::vector<std::string>& items) override;
  int ListSelection(int id) const override;
  void SetListSelection(int id, int index) override;
  bool IsChecked(int id) const override;
  void SetChecked(int id, bool checked) override;
  uint32_t IpAddress() const override { return ip_; }
  void SetIpAddress(uint32_t address) override { ip_ = address; }
  void GridClear() override { cells_.clear(); }
  void GridSetRows(int rows) override;
  void GridSetCols(int cols) override { cols_ = cols; }
  void GridSetHeading(int col, const std::string& text) override { cells_[{0, col}] = text; }
  void GridSetColWidth(int col, int twips) override { widths_[col] = twips; }
  void GridSetColAlignment(int col, int code) override { alignments_[col] = code; }
  void GridSetCell(int row, int col, const std::string& text) override;
  int GridRow() const override { return row_; }
  void GridSetRow(int row) override;
  void SetTitle(const std::string& title) override { title_ = title; }
  void AppendSystemMenuItem(int id, const std::string& text) override;
  MessageAnswer ShowMessage(const std::string& text, MessageButtons buttons) override;
  std::optional<std::string> ChooseFile(const FileDialogRequest& request) override;
  void ShowAboutDialog() override { ++about_shown_; }
  void ShowFloatInfoDialog() override { ++float_info_shown_; }
  void RunTestRead(CSkerrinDlg&) override { ++test_reads_; }
  void EndDialog(int result) override { end_result_ = result; }

 private:
  Control& at(int id) { return controls_[id]; }

  std::map<int, Control> controls_;
  std::map<std::pair<int, int>, std::string> cells_;
  std::map<int, int> widths_;
  std::map<int, int> alignments_;
  int rows_ = 1;
  int cols_ = 2;
  int row_ = 0;
  uint32_t ip_ = 0;
  std::string title_ = "Modbus Configuration Program";
  int focus_ = 0;
  std::vector<std::pair<int, std::string>> system_menu_;
  std::deque<MessageAnswer> answers_;
  std::deque<std::optional<std::string>> files_;
  std::vector<Message> messages_;
  std::vector<FileDialogRequest> file_requests_;
  int about_shown_ = 0;
  int float_info_shown_ = 0;
  int test_reads_ = 0;
  std::optional<int> end_result_;
};

#endif  // CONFPROG_MEMORY_VIEW_H_
