// Which device a transfer is for. Back-off, the statistics, the messages and the channels
// all tell devices apart by it: a unit that stays silent behind a gateway is a device of
// its own while the gateway's other units answer, and a host that is gone fails all its
// units at once.
#ifndef DRIVER_DEVICE_IDENTITY_H_
#define DRIVER_DEVICE_IDENTITY_H_

#include <compare>
#include <string>

namespace driver {

struct DeviceIdentity {
  // What the transfer goes over: a Modbus TCP host and port ("10.0.0.5:502") or the serial
  // port's name ("COM1").
  std::string link;
  // The Modbus TCP unit identifier or the serial slave address.
  int unit = 0;
  bool serial = false;

  // As operators' messages name the device: "10.0.0.5:502 unit 1", "COM1 slave 17".
  std::string Text() const { return link + (serial ? " slave " : " unit ") + std::to_string(unit); }

  friend auto operator<=>(const DeviceIdentity&, const DeviceIdentity&) = default;
};

}  // namespace driver

#endif  // DRIVER_DEVICE_IDENTITY_H_
