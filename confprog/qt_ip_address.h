// The four-octet IP address entry of the command editor: four fields of 0 to 255 with
// dots between them, read and written as one 32-bit value, first byte most significant.
#ifndef CONFPROG_QT_IP_ADDRESS_H_
#define CONFPROG_QT_IP_ADDRESS_H_

#include <QFrame>
#include <array>
#include <cstdint>

class QLineEdit;

class IpAddressEdit : public QFrame {
 public:
  explicit IpAddressEdit(QWidget* parent);

  // An empty field counts as 0, as in the Windows control.
  uint32_t Address() const;
  void SetAddress(uint32_t address);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::array<QLineEdit*, 4> fields_{};
};

#endif  // CONFPROG_QT_IP_ADDRESS_H_
