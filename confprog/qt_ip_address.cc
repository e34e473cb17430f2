#include "confprog/qt_ip_address.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QRegularExpressionValidator>

namespace {

constexpr int kDotWidth = 6;  // pixels between two fields
constexpr int kFieldDigits = 3;
constexpr int kFieldMax = 255;

bool IsDigitKey(const QKeyEvent* key) {
  return key->text().size() == 1 && key->text().front().isDigit();
}

}  // namespace

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  // A fourth digit in a full field is refused; a dotted address reaches the fields only
  // through Paste().
  auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}"), this);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    auto* field = new QLineEdit(this);
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setValidator(digits);
    field->setText("0");
    field->installEventFilter(this);
    connect(field, &QLineEdit::textEdited, this,
            [this, i](const QString& text) { Edited(static_cast<int>(i), text); });
    fields_[i] = field;
    if (i > 0) {
      auto* dot = new QLabel(".", this);
      dot->setAlignment(Qt::AlignCenter);
      dot->setObjectName("dot");
    }
  }
}

uint32_t IpAddressEdit::Address() const {
  uint32_t address = 0;
  for (QLineEdit* field : fields_) {
    // Every field holds 0 to 255 (Edited() sees to it).
    address = (address << 8) | static_cast<uint32_t>(field->text().toInt());
  }
  return address;
}

void IpAddressEdit::SetAddress(uint32_t address) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    fields_[i]->setText(QString::number((address >> (8 * (3 - i))) & 0xFFu));
  }
  filled_.fill(true);
}

QString IpAddressEdit::RangeMessage(const QString& entry) {
  return entry + " is not a valid entry. Please specify a value between 0 and 255.";
}

int IpAddressEdit::IndexOf(const QObject* field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return static_cast<int>(i);
  }
  return -1;
}

void IpAddressEdit::MoveTo(int index, bool select_all) {
  QLineEdit* field = fields_.at(static_cast<std::size_t>(index));
  field->setFocus(Qt::TabFocusReason);
  if (select_all) {
    field->selectAll();
  } else {
    field->deselect();
    field->end(false);
  }
}

bool IpAddressEdit::SetPart(int index, const QString& part) {
  QString digits;
  for (QChar c : part) {
    if (c.isDigit()) digits += c;
  }
  QLineEdit* field = fields_.at(static_cast<std::size_t>(index));
  // Leading zeros beyond three digits carry no value; any other longer entry is too big.
  while (digits.size() > kFieldDigits && digits.startsWith('0')) digits.remove(0, 1);
  if (digits.size() > kFieldDigits || digits.toInt() > kFieldMax) {
    field->setText(QString::number(kFieldMax));
    filled_.at(static_cast<std::size_t>(index)) = true;
    if (show_) show_(RangeMessage(digits));
    return false;
  }
  // An unchanged text is left alone, and with it the cursor.
  if (field->text() != digits) field->setText(digits);
  return true;
}

void IpAddressEdit::Edited(int index, const QString& text) {
  filled_.at(static_cast<std::size_t>(index)) = false;
  if (!SetPart(index, text)) {
    MoveTo(index, true);  // the refused field stays, its 255 ready to be typed over
  } else if (text.size() == kFieldDigits && index < 3) {
    MoveTo(index + 1, true);
    advanced_to_ = index + 1;
  }
}

void IpAddressEdit::Paste(int index) {
  QLineEdit* field = fields_.at(static_cast<std::size_t>(index));
  const QString text = QGuiApplication::clipboard()->text().trimmed();
  if (!text.contains('.')) {
    // Digits go in as typed ones do; the validator refuses the paste as a whole when the
    // field would not hold them.
    if (filled_.at(static_cast<std::size_t>(index))) field->selectAll();
    field->paste();
    return;
  }
  // An address with all four parts fills every field, any other fills the fields from
  // this one on.
  const QStringList parts = text.split('.');
  const int first = parts.size() == 4 ? 0 : index;
  int last = first;
  for (int k = 0; k < parts.size() && first + k < 4; ++k) {
    last = first + k;
    if (!SetPart(last, parts[k])) return MoveTo(last, true);
    filled_.at(static_cast<std::size_t>(last)) = true;
  }
  MoveTo(last, false);
}

void IpAddressEdit::ShowContextMenu(int index, const QPoint& where) {
  QLineEdit* field = fields_.at(static_cast<std::size_t>(index));
  auto* menu = field->createStandardContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The standard menu names its items in the user's language; the paste item is the one
  // that shows the paste shortcut.
  const QString paste_key =
      '\t' + QKeySequence(QKeySequence::Paste).toString(QKeySequence::NativeText);
  for (QAction* action : menu->actions()) {
    if (!action->text().endsWith(paste_key)) continue;
    disconnect(action, &QAction::triggered, field, nullptr);
    connect(action, &QAction::triggered, this, [this, index] { Paste(index); });
  }
  menu->popup(where);
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  const int index = IndexOf(watched);
  if (index >= 0 && event->type() == QEvent::ContextMenu) {
    ShowContextMenu(index, static_cast<QContextMenuEvent*>(event)->globalPos());
    return true;
  }
  if (index < 0 || event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  QLineEdit* field = fields_.at(static_cast<std::size_t>(index));
  if (key->matches(QKeySequence::Paste)) {
    Paste(index);
    return true;
  }
  // A click leaves the caret beside the text without selecting it; the digit still
  // replaces what the control filled in, as after Tab or ".".
  if (IsDigitKey(key) && filled_.at(static_cast<std::size_t>(index))) field->selectAll();
  const bool at_start = field->cursorPosition() == 0 && !field->hasSelectedText();
  const bool at_end = field->cursorPosition() == field->text().size() && !field->hasSelectedText();
  const bool just_advanced = advanced_to_ == index;
  advanced_to_ = -1;
  if (key->text() == ".") {
    // A dot ends a field that holds digits. It is ignored in an empty field and right
    // after a third digit moved on to this one, so that a typed dotted address fills
    // the fields in order.
    if (!field->text().isEmpty() && !just_advanced && index < 3) MoveTo(index + 1, true);
    return true;
  }
  if (key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
  // Backspace and the arrow keys cross from field to field.
  if ((key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Left) && at_start && index > 0) {
    MoveTo(index - 1, false);
    return true;
  }
  if (key->key() == Qt::Key_Right && at_end && index < 3) {
    MoveTo(index + 1, false);
    fields_[static_cast<std::size_t>(index + 1)]->home(false);
    return true;
  }
  return false;
}

void IpAddressEdit::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  const QRect inner = contentsRect();
  const int field_width = (inner.width() - 3 * kDotWidth) / 4;
  const QList<QLabel*> dots = findChildren<QLabel*>("dot");
  for (int i = 0; i < 4; ++i) {
    const int x = inner.left() + i * (field_width + kDotWidth);
    fields_[static_cast<std::size_t>(i)]->setGeometry(x, inner.top(), field_width, inner.height());
    if (i > 0) {
      dots.at(i - 1)->setGeometry(x - kDotWidth, inner.top(), kDotWidth, inner.height());
    }
  }
}
