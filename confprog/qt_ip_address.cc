#include "confprog/qt_ip_address.h"

#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>

namespace {

constexpr int kDotWidth = 6;  // pixels between two fields

}  // namespace

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    auto* field = new QLineEdit(this);
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setMaxLength(3);
    field->setValidator(new QIntValidator(0, 255, field));
    field->setText("0");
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
    address = (address << 8) | (static_cast<uint32_t>(field->text().toInt()) & 0xFFu);
  }
  return address;
}

void IpAddressEdit::SetAddress(uint32_t address) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    fields_[i]->setText(QString::number((address >> (8 * (3 - i))) & 0xFFu));
  }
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
