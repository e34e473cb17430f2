// What a driver tells the point database about the devices it talks to: per device, the
// counts of its requests since the driver started, the last failure and the round-trip
// times. libvomrel keeps them per driver slot; `vomrel devices` shows them.
#ifndef DBCLIENT_DEVICE_STATISTICS_H_
#define DBCLIENT_DEVICE_STATISTICS_H_

#ifdef __cplusplus
extern "C" {
#endif

struct DeviceStatistics {
  // Modbus TCP: "address:port"; a serial line: the port's name.
  const char* device;
  // Modbus TCP: the unit identifier; a serial line: the slave address.
  int unit;
  long long requests;
  long long good;
  long long timeouts;
  long long exceptions;
  // Every other failure: connection lost or refused, no channel, a bad reply.
  long long errors;
  // The last failure's text; empty when there was none.
  const char* last_error;
  // Milliseconds since 1970, UTC; 0 when never.
  long long last_error_time;
  long long last_good_time;
  // Round-trip times of the good requests in milliseconds; 0 while there was none.
  double rtt_ms_last;
  double rtt_ms_mean;
  double rtt_ms_max;
};

// Stores the devices given, each replacing what the calling driver's slot published for the
// same device and unit before. Devices not given keep their rows; a driver that claims the
// slot starts with none. Without a claimed slot it does nothing.
void PublishDeviceStatistics(const struct DeviceStatistics* devices, int count);

#ifdef __cplusplus
}
#endif

#endif  // DBCLIENT_DEVICE_STATISTICS_H_
