/*
 * Keeps every control's state in a map keyed by control id, creating an entry on first write,
 * while a read of an id never written returns a default control and adds nothing. Grid cells,
 * widths and alignments are separate maps. Message and file-dialog calls are recorded and answered
 * from their queues in order.
 */
#include "confprog/memory_view.h"

#include <stdexcept>

#include "confprog/control_ids.h"

MemoryView::MemoryView() {
  // Window client pixels of a 460 x 305 dialog-unit window in an 8-point font: the editor
  // row at y 200, the update row at y 262.
  at(ctl::kAddressLabel).rect = {10, 186, 64, 198};
  at(ctl::kAddress).rect = {10, 200, 65, 221};
  at(ctl::kIpAddressLabel).rect = {70, 186, 130, 198};
  at(ctl::kIpAddress).rect = {70, 200, 196, 221};
  at(ctl::kFunction).rect = {260, 200, 560, 221};
  at(ctl::kUpdateIps).rect = {80, 262, 134, 284};
  at(ctl::kUpdateSlaves).rect = {139, 262, 193, 284};
  at(ctl::kFloatInfo).shown = false;
}

const MemoryView::Control& MemoryView::control(int id) const {
  // One shared default (shown, enabled, unchecked, no text, selection -1) answers unknown ids, so
  // a read never adds a control.
  static const Control kNever;
  const auto it = controls_.find(id);
  return it == controls_.end() ? kNever : it->second;
}

std::string MemoryView::cell(int row, int col) const {
  const auto it = cells_.find({row, col});
  return it == cells_.end() ? std::string() : it->second;
}

int MemoryView::col_width(int col) const {
  const auto it = widths_.find(col);
  return it == widths_.end() ? -1 : it->second;
}

int MemoryView::col_alignment(int col) const {
  const auto it = alignments_.find(col);
  return it == alignments_.end() ? -1 : it->second;
}

void MemoryView::SetControlText(int id, const std::string& text) {
  at(id).text = text;
}
std::string MemoryView::ControlText(int id) const {
  return control(id).text;
}
void MemoryView::ShowControl(int id, bool shown) {
  at(id).shown = shown;
}
bool MemoryView::IsControlShown(int id) const {
  return control(id).shown;
}
void MemoryView::EnableControl(int id, bool enabled) {
  at(id).enabled = enabled;
}
bool MemoryView::IsControlEnabled(int id) const {
  return control(id).enabled;
}
ViewRect MemoryView::ControlRect(int id) const {
  return control(id).rect;
}
void MemoryView::MoveControl(int id, const ViewRect& rect) {
  at(id).rect = rect;
}

void MemoryView::SetListItems(int id, const std::vector<std::string>& items) {
  at(id).items = items;
  // An old index could point past the new items, so the selection is dropped.
  at(id).selection = -1;
}

int MemoryView::ListSelection(int id) const {
  return control(id).selection;
}

void MemoryView::SetListSelection(int id, int index) {
  Control& c = at(id);
  // An index outside the items, such as 3 of 3 items, selects nothing (-1).
  c.selection = index >= 0 && index < static_cast<int>(c.items.size()) ? index : -1;
}

bool MemoryView::IsChecked(int id) const {
  return control(id).checked;
}
void MemoryView::SetChecked(int id, bool checked) {
  at(id).checked = checked;
}

void MemoryView::GridSetRows(int rows) {
  rows_ = rows;
  // Shrinking the grid pulls the current row to its last row; zero rows leave it at -1.
  if (row_ >= rows_) row_ = rows_ - 1;
}

void MemoryView::GridSetCell(int row, int col, const std::string& text) {
  // A real grid refuses cells outside its size; a test must see such a write fail.
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) {
    throw std::out_of_range("grid cell outside the grid");
  }
  cells_[{row, col}] = text;
}

void MemoryView::GridSetRow(int row) {
  if (row < 0 || row >= rows_) throw std::out_of_range("grid row outside the grid");
  row_ = row;
}

void MemoryView::AppendSystemMenuItem(int id, const std::string& text) {
  system_menu_.emplace_back(id, text);
}

MessageAnswer MemoryView::ShowMessage(const std::string& text, MessageButtons buttons) {
  messages_.push_back({text, buttons});
  if (!answers_.empty()) {
    const MessageAnswer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  // Without a queued answer, an Ok-only message answers Ok and any question answers No.
  return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::No;
}

std::optional<std::string> MemoryView::ChooseFile(const FileDialogRequest& request) {
  file_requests_.push_back(request);
  // An empty queue cancels the dialog, and so does a queued nullopt.
  if (files_.empty()) return std::nullopt;
  auto path = files_.front();
  files_.pop_front();
  return path;
}
