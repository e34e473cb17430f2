// The four-octet IP address entry of the command editor: four fields of 0 to 255 with
// dots between them, read and written as one 32-bit value, first byte most significant.
// It behaves as the standard address control does: "." or a third digit moves on to the
// next field, the first digit typed into a field that shows what the control filled in
// replaces it wherever the caret is, a pasted address fills every field (a part of one,
// the fields from there on), and a field above 255 is refused with a message and set to
// 255, so the value read is always the address shown.
#ifndef CONFPROG_QT_IP_ADDRESS_H_
#define CONFPROG_QT_IP_ADDRESS_H_

#include <QFrame>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>

class QLineEdit;

class IpAddressEdit : public QFrame {
 public:
  explicit IpAddressEdit(QWidget* parent);

  // An empty field counts as 0, as in the Windows control.
  uint32_t Address() const;
  void SetAddress(uint32_t address);
  QLineEdit* field(int index) const { return fields_.at(static_cast<std::size_t>(index)); }

  // Shows the refusal of a field above 255; by default nothing is shown.
  void SetRangeMessage(std::function<void(const QString&)> show) { show_ = std::move(show); }
  // "300 is not a valid entry. Please specify a value between 0 and 255."
  static QString RangeMessage(const QString& entry);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int IndexOf(const QObject* field) const;
  // The field's text after the engineer changed it.
  void Edited(int index, const QString& text);
  // The clipboard's text pasted into the field.
  void Paste(int index);
  // Fills the field with a part of an address, digits only. A part above 255 is refused:
  // the field becomes 255, the message is shown and the result is false.
  bool SetPart(int index, const QString& part);
  void MoveTo(int index, bool select_all);
  // The field's standard context menu, its Paste item going through Paste().
  void ShowContextMenu(int index, const QPoint& where);

  std::array<QLineEdit*, 4> fields_{};
  // The field shows what the control filled in (an address set, a part pasted or refused)
  // rather than digits the engineer typed.
  std::array<bool, 4> filled_{};
  std::function<void(const QString&)> show_;
  int advanced_to_ = -1;  // the field a third digit has just moved on to
};

#endif  // CONFPROG_QT_IP_ADDRESS_H_
